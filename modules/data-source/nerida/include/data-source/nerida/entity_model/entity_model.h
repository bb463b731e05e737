#pragma once

// The model of the entities of one Nerida stream, which turns their
// declarations and links into CAM output.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "data-source/nerida/cam_renderer.h"
#include "data-source/nerida/entity_model/entities.h"

namespace corlith::ds::nerida::entitymodel {

/// The entities of one Nerida stream by id, with the names that arrived
/// before their entities. An entity the model lets go (replaced, declared
/// again, cleaned up with its network, or at the model's end) loses its links,
/// so entities that refer to each other do not keep each other alive.
class entity_model_t {
public:
    explicit entity_model_t(camrenderer::i_cam_renderer_t& renderer) noexcept : renderer(renderer) {}
    entity_model_t(const entity_model_t&) = delete;
    entity_model_t& operator=(const entity_model_t&) = delete;
    ~entity_model_t();

    [[nodiscard]] std::shared_ptr<entity_t> find_entity(std::uint64_t id) const;
    [[nodiscard]] std::string take_pending_name(std::uint64_t id);

    void set_entity_type(std::uint64_t id, entity_type_t type);
    void set_entity_name(std::uint64_t id, const std::string& name);
    void set_entity_backend_id(std::uint64_t id, const std::string& id_text);
    void set_entity_tid(std::uint64_t id, std::uint32_t tid);
    void entity_start_of_life(std::uint64_t id, std::uint64_t timestamp);
    /// For a network, every entity of that network is then let go.
    void entity_end_of_life(std::uint64_t id, std::uint64_t timestamp);
    void link_child(std::uint64_t head, std::uint64_t tail);
    void link_connection(std::uint64_t head, std::uint64_t tail);
    void link_execution_of(std::uint64_t head, std::uint64_t tail);

    [[nodiscard]] std::size_t entity_count() const noexcept { return entities.size(); }

private:
    void release(const std::shared_ptr<entity_t>& entity);

    camrenderer::i_cam_renderer_t& renderer;
    std::unordered_map<std::uint64_t, std::string> pending_names;
    std::unordered_map<std::uint64_t, std::shared_ptr<entity_t>> entities;
    std::uint64_t next_serial = 0;
};

}  // namespace corlith::ds::nerida::entitymodel
