#include "data-source/nerida/entity_model/entity_model.h"

#include <utility>
#include <vector>

#include "core/assertion.h"

namespace corlith::ds::nerida::entitymodel {

entity_model_t::~entity_model_t() {
    for (const auto& [id, entity] : entities) {
        release(entity);
    }
}

void entity_model_t::release(const std::shared_ptr<entity_t>& entity) {
    if (entity) {
        entity->release_links();
    }
}

std::shared_ptr<entity_t> entity_model_t::find_entity(std::uint64_t id) const {
    const auto found = entities.find(id);
    return found == entities.end() ? nullptr : found->second;
}

std::string entity_model_t::take_pending_name(std::uint64_t id) {
    const auto found = pending_names.find(id);
    if (found == pending_names.end()) {
        return {};
    }
    std::string name = std::move(found->second);
    pending_names.erase(found);
    return name;
}

void entity_model_t::set_entity_type(std::uint64_t id, entity_type_t type) {
    std::shared_ptr<entity_t> made;
    switch (type) {
        case entity_type_t::none: {
            const auto found = entities.find(id);
            if (found != entities.end()) {
                const std::shared_ptr<entity_t> dropped = std::move(found->second);
                entities.erase(found);
                release(dropped);
            }
            return;
        }
        case entity_type_t::network: {
            std::string name = take_pending_name(id);
            made = std::make_shared<entity_network_t>(renderer, std::move(name), id, renderer.next_track_uid(),
                                                      next_serial++);
            break;
        }
        case entity_type_t::layer: {
            std::string name = take_pending_name(id);
            made = std::make_shared<entity_layer_t>(renderer, std::move(name), id, renderer.next_track_uid(),
                                                    next_serial++);
            break;
        }
        case entity_type_t::workload: {
            std::string name = take_pending_name(id);
            made = std::make_shared<entity_workload_t>(renderer, std::move(name), id, renderer.next_track_uid(),
                                                       next_serial++);
            break;
        }
        case entity_type_t::inference: {
            std::string name = take_pending_name(id);
            made = std::make_shared<entity_inference_t>(renderer, std::move(name), id, renderer.next_job_uid(),
                                                        next_serial++);
            break;
        }
        case entity_type_t::workload_execution: {
            std::string name = take_pending_name(id);
            made = std::make_shared<entity_workload_execution_t>(renderer, std::move(name), id,
                                                                 renderer.next_job_uid(), next_serial++);
            break;
        }
        default:
            CORLITH_FAIL("Invalid entity_type_t");
    }
    std::shared_ptr<entity_t>& slot = entities[id];
    const std::shared_ptr<entity_t> replaced = std::exchange(slot, std::move(made));
    release(replaced);
}

void entity_model_t::set_entity_name(std::uint64_t id, const std::string& name) {
    if (const auto entity = find_entity(id)) {
        entity->set_name(name);
    } else {
        pending_names[id] = name;
    }
}

void entity_model_t::set_entity_backend_id(std::uint64_t id, const std::string& id_text) {
    if (const auto entity = find_entity(id)) {
        entity->set_backend_id(id_text);
    }
}

void entity_model_t::set_entity_tid(std::uint64_t id, std::uint32_t tid) {
    if (const auto entity = find_entity(id)) {
        entity->set_tid(tid);
    }
}

void entity_model_t::entity_start_of_life(std::uint64_t id, std::uint64_t timestamp) {
    if (const auto entity = find_entity(id)) {
        entity->set_start_timestamp(timestamp);
    }
}

void entity_model_t::entity_end_of_life(std::uint64_t id, std::uint64_t timestamp) {
    const auto entity = find_entity(id);
    if (!entity) {
        return;
    }
    entity->set_end_timestamp(timestamp);
    if (entity->type() != entity_type_t::network) {
        return;
    }
    const auto network = std::static_pointer_cast<entity_network_t>(entity);
    std::vector<std::shared_ptr<entity_t>> dropped;
    for (auto it = entities.begin(); it != entities.end();) {
        if (it->second->is_in_network(network)) {
            dropped.push_back(std::move(it->second));
            it = entities.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& gone : dropped) {
        release(gone);
    }
}

void entity_model_t::link_child(std::uint64_t head, std::uint64_t tail) {
    const auto parent = find_entity(head);
    const auto child = find_entity(tail);
    if (!parent || !child) {
        return;
    }
    parent->add_child(child);
    child->set_parent(parent);
    if (const auto network = parent->network()) {
        child->set_network(network);
    }
}

void entity_model_t::link_connection(std::uint64_t head, std::uint64_t tail) {
    const auto from = find_entity(head);
    const auto to = find_entity(tail);
    if (from && to) {
        from->add_connection(to);
    }
}

void entity_model_t::link_execution_of(std::uint64_t head, std::uint64_t tail) {
    const auto of = find_entity(head);
    const auto execution = find_entity(tail);
    if (!of || !execution) {
        return;
    }
    execution->set_execution_of(of);
    if (const auto network = of->network()) {
        execution->set_network(network);
    }
}

}  // namespace corlith::ds::nerida::entitymodel
