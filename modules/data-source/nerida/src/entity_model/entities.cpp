#include "data-source/nerida/entity_model/entities.h"

#include <cstdio>
#include <limits>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"

namespace corlith::ds::nerida::entitymodel {

namespace {

bool has_printable_byte(const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x21 && byte <= 0x7F) {
            return true;
        }
    }
    return false;
}

[[noreturn]] void fail(const char* what) {
    throw codec_exception_t(codec_error_code_t::invalid_neridex_timeline_data, what);
}

/// "{}" when not set, else "{" seconds "." nine-digit nanoseconds "}".
std::string time_text(const std::optional<std::uint64_t>& timestamp) {
    if (!timestamp) {
        return "{}";
    }
    char text[48];
    std::snprintf(text, sizeof(text), "{%llu.%09llu}", static_cast<unsigned long long>(*timestamp / 1000000000),
                  static_cast<unsigned long long>(*timestamp % 1000000000));
    return text;
}

}  // namespace

bool entity_order_t::before(const entity_t& a, const entity_t& b) noexcept {
    if (a.guid() != b.guid()) {
        return a.guid() < b.guid();
    }
    return a.serial() < b.serial();
}

std::string make_display_name(const std::string& name, const char* kind, std::uint64_t id) {
    if (has_printable_byte(name)) {
        return name;
    }
    return std::string(kind) + "(" + std::to_string(id) + ")";
}

// --- the base: operations an entity does not take do nothing -----------------

entity_t::~entity_t() = default;

std::shared_ptr<entity_network_t> entity_t::network() const {
    return nullptr;
}

bool entity_t::is_in_network(const std::shared_ptr<entity_network_t>& n) const {
    const std::shared_ptr<entity_network_t> mine = network();
    return mine != nullptr && mine == n;
}

void entity_t::set_name(const std::string& name) {
    store_name(name);
}

void entity_t::set_backend_id(const std::string&) {}
void entity_t::set_tid(std::uint32_t) {}
void entity_t::set_start_timestamp(std::uint64_t) {}
void entity_t::set_end_timestamp(std::uint64_t) {}
void entity_t::add_child(const std::shared_ptr<entity_t>&) {}
void entity_t::set_parent(const std::shared_ptr<entity_t>&) {}
void entity_t::set_network(const std::shared_ptr<entity_network_t>&) {}
void entity_t::add_connection(const std::shared_ptr<entity_t>&) {}
void entity_t::set_execution_of(const std::shared_ptr<entity_t>&) {}

void entity_t::store_name(const std::string& name) {
    CORLITH_CHECK(this->name.empty() || (this->name == name));
    this->name = name;
}

void entity_t::store_network(std::weak_ptr<entity_network_t>& link, const std::shared_ptr<entity_network_t>& network) {
    CORLITH_CHECK(network != nullptr);
    const std::shared_ptr<entity_network_t> old_nw = link.lock();
    CORLITH_CHECK((old_nw == nullptr) || (old_nw == network));
    link = network;
}

// --- network -------------------------------------------------------------------

std::shared_ptr<entity_network_t> entity_network_t::network() const {
    return std::const_pointer_cast<entity_network_t>(shared_from_this());
}

void entity_network_t::set_name(const std::string& name) {
    store_name(name);
    (void)ensure_track();
}

void entity_network_t::set_tid(std::uint32_t value) {
    if (tid == 0) {
        tid = value;
    }
    if (!name.empty()) {
        (void)ensure_track();
    }
}

void entity_network_t::set_start_timestamp(std::uint64_t timestamp) {
    if (!start_timestamp) {
        start_timestamp = timestamp;
    }
    if (!name.empty()) {
        (void)ensure_track();
    }
}

void entity_network_t::add_child(const std::shared_ptr<entity_t>& child) {
    if (child->type() == entity_type_t::layer) {
        layers.insert(std::static_pointer_cast<entity_layer_t>(child));
    }
}

track_context_t entity_network_t::ensure_track() {
    if (!start_timestamp || tid == 0) {
        return {};
    }
    if (!track_defined) {
        renderer.define_view(tid, *start_timestamp);
        renderer.define_track(tid, *start_timestamp, camrenderer::no_cam_uid, track_uid,
                              make_display_name(name, "network", guid()));
        track_defined = true;
    }
    return {*start_timestamp, tid, track_uid, true};
}

void entity_network_t::print(std::ostream& out) const {
    out << "network { " << guid() << ", name=" << name << ", tid=" << tid
        << ", start_timestamp=" << time_text(start_timestamp) << " }";
}

void entity_network_t::release_links() {
    layers.clear();
}

// --- layer ---------------------------------------------------------------------

void entity_layer_t::add_child(const std::shared_ptr<entity_t>& child) {
    if (child->type() == entity_type_t::workload) {
        workloads.insert(std::static_pointer_cast<entity_workload_t>(child));
    }
}

void entity_layer_t::set_network(const std::shared_ptr<entity_network_t>& network) {
    store_network(network_link, network);
    (void)ensure_track();
}

void entity_layer_t::add_connection(const std::shared_ptr<entity_t>& other) {
    if (other->type() == entity_type_t::layer) {
        std::static_pointer_cast<entity_layer_t>(other)->inputs.insert(shared_from_this());
    }
}

track_context_t entity_layer_t::ensure_track() {
    const std::shared_ptr<entity_network_t> owner = network_link.lock();
    if (!owner) {
        return {};
    }
    const track_context_t context = owner->ensure_track();
    if (!context.valid) {
        return {};
    }
    if (!track_defined) {
        renderer.define_track(context.tid, context.timestamp, context.track_uid, track_uid,
                              make_display_name(name, "layer", guid()));
        track_defined = true;
    }
    return {context.timestamp, context.tid, track_uid, true};
}

void entity_layer_t::print(std::ostream& out) const {
    out << "layer { " << guid() << ", name=" << name << " }";
}

void entity_layer_t::release_links() {
    workloads.clear();
    inputs.clear();
    network_link.reset();
}

// --- workload ------------------------------------------------------------------

void entity_workload_t::set_backend_id(const std::string& id) {
    CORLITH_CHECK((this->backend_id.empty()) || (this->backend_id == id));
    backend_id = id;
    set_name("workload:" + (has_printable_byte(id) ? id : std::string("unknown")));
}

void entity_workload_t::set_parent(const std::shared_ptr<entity_t>& parent) {
    if (parent->type() != entity_type_t::layer) {
        return;
    }
    const auto layer = std::static_pointer_cast<entity_layer_t>(parent);
    const std::shared_ptr<entity_layer_t> old_parent = parent_layer.lock();
    CORLITH_CHECK((old_parent == nullptr) || (old_parent == layer));
    parent_layer = layer;
    (void)ensure_track();
}

void entity_workload_t::set_network(const std::shared_ptr<entity_network_t>& network) {
    store_network(network_link, network);
}

track_context_t entity_workload_t::ensure_track() {
    const std::shared_ptr<entity_layer_t> layer = parent_layer.lock();
    if (!layer) {
        return {};
    }
    const track_context_t context = layer->ensure_track();
    if (!context.valid) {
        return {};
    }
    if (!track_defined) {
        std::string track_name = name;
        if (!has_printable_byte(track_name)) {
            track_name = "workload:" + (has_printable_byte(backend_id) ? backend_id : std::string("unknown"));
        }
        renderer.define_track(context.tid, context.timestamp, context.track_uid, track_uid, track_name);
        track_defined = true;
    }
    return {context.timestamp, context.tid, track_uid, true};
}

void entity_workload_t::print(std::ostream& out) const {
    out << "workload { " << guid() << ", name=" << name << ", backend_id=" << backend_id << " }";
}

void entity_workload_t::release_links() {
    network_link.reset();
    parent_layer.reset();
}

// --- workload execution --------------------------------------------------------

void entity_workload_execution_t::set_start_timestamp(std::uint64_t timestamp) {
    if (start_timestamp) {
        fail("Invalid workload start timestamp: multiple start-of-life packets received.");
    }
    if (!workload) {
        fail("Invalid workload start time: no workload.");
    }
    start_timestamp = timestamp;
    const track_context_t context = workload->ensure_track();
    if (context.valid) {
        renderer.start_job(context.tid, timestamp, context.track_uid, job_uid,
                           make_display_name(name, "execution", guid()));
    }
}

void entity_workload_execution_t::set_end_timestamp(std::uint64_t timestamp) {
    if (end_timestamp) {
        fail("Invalid workload end timestamp: multiple end-of-life packets received.");
    }
    if (!start_timestamp || timestamp < *start_timestamp) {
        fail("Invalid workload end timestamp: workload cannot end before it has started.");
    }
    end_timestamp = timestamp;
}

void entity_workload_execution_t::set_network(const std::shared_ptr<entity_network_t>& network) {
    store_network(network_link, network);
}

void entity_workload_execution_t::set_execution_of(const std::shared_ptr<entity_t>& other) {
    if (other->type() == entity_type_t::workload) {
        workload = std::static_pointer_cast<entity_workload_t>(other);
    }
}

void entity_workload_execution_t::print(std::ostream& out) const {
    out << "workload_execution { " << guid() << ", name=" << name
        << ", start_timestamp=" << time_text(start_timestamp) << ", end_timestamp=" << time_text(end_timestamp)
        << " }";
}

void entity_workload_execution_t::release_links() {
    network_link.reset();
    workload.reset();
}

// --- inference -----------------------------------------------------------------

void entity_inference_t::set_start_timestamp(std::uint64_t timestamp) {
    if (start_timestamp) {
        fail("Invalid start timestamp: multiple start-of-life packets received.");
    }
    const std::shared_ptr<entity_network_t> owner = network_link.lock();
    if (!owner) {
        fail("Invalid start timestamp: inference is not associated with a network.");
    }
    start_timestamp = timestamp;
    const track_context_t context = owner->ensure_track();
    if (context.valid) {
        renderer.start_job(context.tid, timestamp, owner->get_track_uid(), job_uid,
                           make_display_name(name, "inference", guid()));
    }
}

void entity_inference_t::set_end_timestamp(std::uint64_t timestamp) {
    if (end_timestamp) {
        fail("Invalid end timestamp: multiple end-of-life packets received.");
    }
    if (!start_timestamp || timestamp < *start_timestamp) {
        fail("Invalid end timestamp: inference cannot end before it has started.");
    }
    const std::shared_ptr<entity_network_t> owner = network_link.lock();
    if (!owner) {
        fail("Inference entity is not associated with a network");
    }
    end_timestamp = timestamp;
    const track_context_t context = owner->ensure_track();
    if (!context.valid) {
        return;
    }
    renderer.stop_job(context.tid, timestamp, job_uid);
    emit_inference_jobs(context, timestamp);
}

void entity_inference_t::emit_inference_jobs(const track_context_t& context, std::uint64_t) {
    const std::shared_ptr<entity_network_t> owner = network_link.lock();
    std::map<std::shared_ptr<entity_layer_t>, std::optional<layer_job_t>, entity_order_t> layer_jobs;
    for (const auto& layer : owner->get_layers()) {
        entity_set_t<entity_workload_execution_t> ran;
        std::uint64_t start = std::numeric_limits<std::uint64_t>::max();
        std::uint64_t end = 0;
        for (const auto& execution : executions) {
            const auto& workload = execution->get_workload();
            if (!workload || layer->get_workloads().count(workload) == 0) {
                continue;
            }
            const auto& start_timestamp = execution->get_start_timestamp();
            CORLITH_CHECK(!!start_timestamp);
            start = std::min(start, *start_timestamp);
            const auto& end_timestamp = execution->get_end_timestamp();
            CORLITH_CHECK(!!end_timestamp);
            ran.insert(execution);
            end = std::max(end, *end_timestamp);
        }
        if (ran.empty()) {
            layer_jobs.emplace(layer, std::nullopt);
        } else {
            layer_jobs.emplace(layer, layer_job_t{renderer.next_job_uid(), start, end, std::move(ran)});
        }
    }
    for (const auto& [layer, job] : layer_jobs) {
        if (!job) {
            continue;
        }
        std::vector<std::uint32_t> dependencies{job_uid};
        for (const auto& input : layer->get_inputs()) {
            const auto found = layer_jobs.find(input);
            if (found != layer_jobs.end() && found->second) {
                dependencies.push_back(found->second->job_uid);
            }
        }
        renderer.add_job(context.tid, job->start, job->end, layer->get_track_uid(), job->job_uid,
                         "Job of layer:" + make_display_name(layer->entity_name(), "layer", layer->guid()),
                         std::move(dependencies));
        for (const auto& execution : job->executions) {
            const track_context_t workload_context = execution->get_workload()->ensure_track();
            if (workload_context.valid) {
                renderer.set_job_dependency(workload_context.tid, *execution->get_end_timestamp(),
                                            execution->get_job_uid(), job->job_uid);
                renderer.stop_job(workload_context.tid, *execution->get_end_timestamp(), execution->get_job_uid());
            }
        }
    }
}

void entity_inference_t::add_child(const std::shared_ptr<entity_t>& child) {
    if (child->type() == entity_type_t::workload_execution) {
        executions.insert(std::static_pointer_cast<entity_workload_execution_t>(child));
    }
}

void entity_inference_t::set_network(const std::shared_ptr<entity_network_t>& network) {
    store_network(network_link, network);
}

void entity_inference_t::set_execution_of(const std::shared_ptr<entity_t>& other) {
    if (other->type() == entity_type_t::network) {
        set_network(std::static_pointer_cast<entity_network_t>(other));
    }
}

void entity_inference_t::print(std::ostream& out) const {
    out << "inference { " << guid() << ", name=" << name << ", start_timestamp=" << time_text(start_timestamp)
        << ", end_timestamp=" << time_text(end_timestamp) << " }";
}

void entity_inference_t::release_links() {
    executions.clear();
    network_link.reset();
}

}  // namespace corlith::ds::nerida::entitymodel
