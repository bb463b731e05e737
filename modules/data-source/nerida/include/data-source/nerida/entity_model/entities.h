#pragma once

// The entities of a Nerida inference timeline (networks, inferences, layers,
// workloads and their executions) and how they link to each other.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>

#include "data-source/nerida/cam_renderer.h"

namespace corlith::ds::nerida::entitymodel {

enum class entity_type_t : std::uint32_t {
    none = 0,
    network = 1,
    inference = 2,
    layer = 3,
    workload = 4,
    workload_execution = 5,
};

class entity_t;
class entity_network_t;
class entity_layer_t;
class entity_workload_t;
class entity_workload_execution_t;
class entity_inference_t;

/// Orders entities by id, then by creation (the model numbers entities as it
/// makes them), so that one stream always gives the same order.
struct entity_order_t {
    [[nodiscard]] static bool before(const entity_t& a, const entity_t& b) noexcept;
    template <typename A, typename B>
    bool operator()(const std::shared_ptr<A>& a, const std::shared_ptr<B>& b) const noexcept {
        return before(*a, *b);
    }
};

template <typename T>
using entity_set_t = std::set<std::shared_ptr<T>, entity_order_t>;

/// What `ensure_track` answers: the network's start and tid and the
/// answering entity's track; `valid` is false while the chain up to a network
/// with a start timestamp and a tid is incomplete.
struct track_context_t {
    std::uint64_t timestamp = 0;
    std::uint32_t tid = 0;
    std::uint32_t track_uid = 0;
    bool valid = false;
};

/// The name itself when it holds a printable byte (0x21 to 0x7F), otherwise
/// kind "(" id ")".
[[nodiscard]] std::string make_display_name(const std::string& name, const char* kind, std::uint64_t id);

/// One entity of a Nerida stream. Operations an entity of a kind does not
/// take do nothing.
class entity_t {
public:
    entity_t(camrenderer::i_cam_renderer_t& renderer, std::string name, std::uint64_t guid,
             std::uint64_t serial) noexcept
        : renderer(renderer), name(std::move(name)), guid_(guid), serial_(serial) {}
    entity_t(const entity_t&) = delete;
    entity_t& operator=(const entity_t&) = delete;
    virtual ~entity_t();

    [[nodiscard]] virtual entity_type_t type() const noexcept = 0;
    [[nodiscard]] std::uint64_t guid() const noexcept { return guid_; }
    /// The network the entity belongs to (the network itself for a network).
    [[nodiscard]] virtual std::shared_ptr<entity_network_t> network() const;
    [[nodiscard]] bool is_in_network(const std::shared_ptr<entity_network_t>& n) const;
    virtual void set_name(const std::string& name);
    virtual void set_backend_id(const std::string& id);
    virtual void set_tid(std::uint32_t tid);
    virtual void set_start_timestamp(std::uint64_t timestamp);
    virtual void set_end_timestamp(std::uint64_t timestamp);
    virtual void add_child(const std::shared_ptr<entity_t>& child);
    virtual void set_parent(const std::shared_ptr<entity_t>& parent);
    virtual void set_network(const std::shared_ptr<entity_network_t>& network);
    virtual void add_connection(const std::shared_ptr<entity_t>& other);
    virtual void set_execution_of(const std::shared_ptr<entity_t>& other);
    virtual void print(std::ostream& out) const = 0;

    /// Drops every link and set of the entity; the model calls it when it lets
    /// the entity go, so that entities that refer to each other are freed.
    virtual void release_links() = 0;

    [[nodiscard]] std::uint64_t serial() const noexcept { return serial_; }
    [[nodiscard]] const std::string& entity_name() const noexcept { return name; }

protected:
    /// The name check, then the name stored.
    void store_name(const std::string& name);
    /// The network checks, then the network stored in `link`.
    static void store_network(std::weak_ptr<entity_network_t>& link, const std::shared_ptr<entity_network_t>& network);

    camrenderer::i_cam_renderer_t& renderer;
    std::string name;

private:
    std::uint64_t guid_;
    std::uint64_t serial_;
};

class entity_network_t final : public entity_t, public std::enable_shared_from_this<entity_network_t> {
public:
    entity_network_t(camrenderer::i_cam_renderer_t& renderer, std::string name, std::uint64_t guid,
                     std::uint32_t track_uid, std::uint64_t serial) noexcept
        : entity_t(renderer, std::move(name), guid, serial), track_uid(track_uid) {}

    entity_type_t type() const noexcept override { return entity_type_t::network; }
    std::shared_ptr<entity_network_t> network() const override;
    void set_name(const std::string& name) override;
    void set_tid(std::uint32_t tid) override;
    void set_start_timestamp(std::uint64_t timestamp) override;
    void add_child(const std::shared_ptr<entity_t>& child) override;
    void print(std::ostream& out) const override;
    void release_links() override;

    track_context_t ensure_track();

    [[nodiscard]] const entity_set_t<entity_layer_t>& get_layers() const noexcept { return layers; }
    [[nodiscard]] std::uint32_t get_tid() const noexcept { return tid; }
    [[nodiscard]] std::uint32_t get_track_uid() const noexcept { return track_uid; }

private:
    entity_set_t<entity_layer_t> layers;
    std::optional<std::uint64_t> start_timestamp;
    std::uint32_t tid = 0;
    std::uint32_t track_uid;
    bool track_defined = false;
};

class entity_layer_t final : public entity_t, public std::enable_shared_from_this<entity_layer_t> {
public:
    entity_layer_t(camrenderer::i_cam_renderer_t& renderer, std::string name, std::uint64_t guid,
                   std::uint32_t track_uid, std::uint64_t serial) noexcept
        : entity_t(renderer, std::move(name), guid, serial), track_uid(track_uid) {}

    entity_type_t type() const noexcept override { return entity_type_t::layer; }
    std::shared_ptr<entity_network_t> network() const override { return network_link.lock(); }
    void add_child(const std::shared_ptr<entity_t>& child) override;
    void set_network(const std::shared_ptr<entity_network_t>& network) override;
    void add_connection(const std::shared_ptr<entity_t>& other) override;
    void print(std::ostream& out) const override;
    void release_links() override;

    track_context_t ensure_track();

    [[nodiscard]] const entity_set_t<entity_workload_t>& get_workloads() const noexcept { return workloads; }
    [[nodiscard]] const entity_set_t<entity_layer_t>& get_inputs() const noexcept { return inputs; }
    [[nodiscard]] std::uint32_t get_track_uid() const noexcept { return track_uid; }

private:
    entity_set_t<entity_workload_t> workloads;
    entity_set_t<entity_layer_t> inputs;
    std::weak_ptr<entity_network_t> network_link;
    std::uint32_t track_uid;
    bool track_defined = false;
};

class entity_workload_t final : public entity_t {
public:
    entity_workload_t(camrenderer::i_cam_renderer_t& renderer, std::string name, std::uint64_t guid,
                      std::uint32_t track_uid, std::uint64_t serial) noexcept
        : entity_t(renderer, std::move(name), guid, serial), track_uid(track_uid) {}

    entity_type_t type() const noexcept override { return entity_type_t::workload; }
    std::shared_ptr<entity_network_t> network() const override { return network_link.lock(); }
    void set_backend_id(const std::string& id) override;
    void set_parent(const std::shared_ptr<entity_t>& parent) override;
    void set_network(const std::shared_ptr<entity_network_t>& network) override;
    void print(std::ostream& out) const override;
    void release_links() override;

    track_context_t ensure_track();

private:
    std::weak_ptr<entity_network_t> network_link;
    std::weak_ptr<entity_layer_t> parent_layer;
    std::string backend_id;
    std::uint32_t track_uid;
    bool track_defined = false;
};

class entity_workload_execution_t final : public entity_t {
public:
    entity_workload_execution_t(camrenderer::i_cam_renderer_t& renderer, std::string name, std::uint64_t guid,
                                std::uint32_t job_uid, std::uint64_t serial) noexcept
        : entity_t(renderer, std::move(name), guid, serial), job_uid(job_uid) {}

    entity_type_t type() const noexcept override { return entity_type_t::workload_execution; }
    std::shared_ptr<entity_network_t> network() const override { return network_link.lock(); }
    void set_start_timestamp(std::uint64_t timestamp) override;
    void set_end_timestamp(std::uint64_t timestamp) override;
    void set_network(const std::shared_ptr<entity_network_t>& network) override;
    void set_execution_of(const std::shared_ptr<entity_t>& other) override;
    void print(std::ostream& out) const override;
    void release_links() override;

    [[nodiscard]] const std::shared_ptr<entity_workload_t>& get_workload() const noexcept { return workload; }
    [[nodiscard]] const std::optional<std::uint64_t>& get_start_timestamp() const noexcept { return start_timestamp; }
    [[nodiscard]] const std::optional<std::uint64_t>& get_end_timestamp() const noexcept { return end_timestamp; }
    [[nodiscard]] std::uint32_t get_job_uid() const noexcept { return job_uid; }

private:
    std::weak_ptr<entity_network_t> network_link;
    std::shared_ptr<entity_workload_t> workload;
    std::optional<std::uint64_t> start_timestamp;
    std::optional<std::uint64_t> end_timestamp;
    std::uint32_t job_uid;
};

/// A layer's job at the end of an inference: the span of the inference's
/// executions on the layer's workloads.
struct layer_job_t {
    std::uint32_t job_uid = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    entity_set_t<entity_workload_execution_t> executions;
};

class entity_inference_t final : public entity_t {
public:
    entity_inference_t(camrenderer::i_cam_renderer_t& renderer, std::string name, std::uint64_t guid,
                       std::uint32_t job_uid, std::uint64_t serial) noexcept
        : entity_t(renderer, std::move(name), guid, serial), job_uid(job_uid) {}

    entity_type_t type() const noexcept override { return entity_type_t::inference; }
    std::shared_ptr<entity_network_t> network() const override { return network_link.lock(); }
    void set_start_timestamp(std::uint64_t timestamp) override;
    /// Ends the inference's job and sends its layer jobs.
    void set_end_timestamp(std::uint64_t timestamp) override;
    void add_child(const std::shared_ptr<entity_t>& child) override;
    void set_network(const std::shared_ptr<entity_network_t>& network) override;
    void set_execution_of(const std::shared_ptr<entity_t>& other) override;
    void print(std::ostream& out) const override;
    void release_links() override;

private:
    void emit_inference_jobs(const track_context_t& context, std::uint64_t timestamp);

    entity_set_t<entity_workload_execution_t> executions;
    std::weak_ptr<entity_network_t> network_link;
    std::optional<std::uint64_t> start_timestamp;
    std::optional<std::uint64_t> end_timestamp;
    std::uint32_t job_uid;
};

}  // namespace corlith::ds::nerida::entitymodel
