/*
 * Gives each core of a capture a cluster and each cluster a display name, starting from target
 * data that may be sparse or vague. The cluster ids are first made dense. Each core then joins a
 * cluster by label, or founds one whose id lies above those of the capture's named clusters. Later
 * passes only rename, renumber or merge what that loop built, so their order matters: each relies
 * on the boundary between the capture's own ids and the added ones. The label table, the name list
 * and the result maps describe the same clusters and have to change together.
 */
#include "jubrelformat/capture/generate_db/cluster_information_sanitizer.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/assertion.h"

namespace corlith::jubrelformat::capture {

namespace {

constexpr std::string_view other_label = "Other";
constexpr std::string_view core_name_prefix_unknown = "Unknown";
constexpr std::string_view perf_hardware = "Perf Hardware";

// substr clamps the length, so a text shorter than the prefix compares unequal instead of
// throwing.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

[[noreturn]] void invalid_key() { throw std::out_of_range("invalid map<K, T> key"); }

template <typename Map, typename Key>
const typename Map::mapped_type& at(const Map& map, const Key& key) {
    const auto found = map.find(key);
    if (found == map.end()) {
        invalid_key();
    }
    return found->second;
}

// Inserts where a duplicate key would mean that two entries were mapped onto one. emplace leaves
// the existing value in place, and the collision is reported through CORLITH_FAIL.
template <typename Map, typename Key, typename Value>
void insert_new(Map& map, const Key& key, Value&& value) {
    const bool inserted = map.emplace(key, std::forward<Value>(value)).second;
    if (!inserted) {
        CORLITH_FAIL("inserted");
    }
}

// An empty string from the catalog means it has no canonical name, and the name given is then kept
// unchanged.
std::string canonical_or(const known_cpu_catalog_t& cpus, std::string_view name, bool keep_shared) {
    std::string canonical = cpus.canonical_cpu_name(name, keep_shared);
    return canonical.empty() ? std::string(name) : canonical;
}

// The label of one of the capture's clusters. A cluster the target could only
// call "Unknown..." is the catch-all one.
std::string input_cluster_label(const known_cpu_catalog_t& cpus, std::string_view name) {
    std::string label = canonical_or(cpus, name, false);
    if (label != other_label && starts_with(label, core_name_prefix_unknown)) {
        label = std::string(other_label);
    }
    return label;
}

// Both maps use the same new ids, but an id in core_clusters has no entry in cluster_names when
// the capture gave that cluster no name.
struct input_clusters_t {
    std::map<std::uint32_t, std::string> cluster_names;
    std::map<std::uint32_t, std::uint32_t> core_clusters;
};

// The capture's clusters with ids dense from 0: the named ones in ascending
// id order, one id per label (a second cluster of the same label joins the
// first), then the ids cores use without a name, again ascending. The
// targets do not promise dense ids (a capture may list clusters 0 and 2).
input_clusters_t dense_input_clusters(const known_cpu_catalog_t& cpus,
                                      const std::map<std::uint32_t, std::string>& cluster_names,
                                      const std::map<std::uint32_t, std::uint32_t>& core_clusters) {
    input_clusters_t dense;
    std::map<std::uint32_t, std::uint32_t> new_id;
    std::map<std::string, std::uint32_t, std::less<>> id_of_label;
    for (const auto& [id, name] : cluster_names) {
        const std::string label = input_cluster_label(cpus, name);
        // The size is read before the insertion, so a new label gets the number of labels before
        // it: 0, 1, 2 and so on. For a known label emplace changes nothing and returns the id
        // already given.
        const auto [known, added] = id_of_label.emplace(label, static_cast<std::uint32_t>(id_of_label.size()));
        if (added) {
            // The name is stored as the capture spelled it, not as its label; the caller derives
            // the label again.
            dense.cluster_names.emplace(known->second, name);
        }
        new_id.emplace(id, known->second);
    }
    auto next = static_cast<std::uint32_t>(id_of_label.size());
    for (const auto& [core, id] : core_clusters) {
        if (new_id.find(id) == new_id.end()) {
            new_id.emplace(id, 0);  // numbered below, in ascending id order
        }
    }
    // Walking the map, not the cores, gives the ascending order. With clusters 0 and 2 named
    // differently and a core in unnamed cluster 1, the new ids are 0 to 0, 2 to 1 and 1 to 2.
    for (auto& [id, to] : new_id) {
        if (cluster_names.find(id) == cluster_names.end()) {
            to = next++;
        }
    }
    for (const auto& [core, id] : core_clusters) {
        // Each id a core uses was entered in new_id above, so this lookup cannot throw.
        dense.core_clusters.emplace(core, new_id.at(id));
    }
    return dense;
}

}  // namespace

cluster_information_t sanitize_cluster_information(std::uint32_t core_count,
                                                   const std::map<std::uint32_t, std::string>& input_cluster_names,
                                                   const std::map<std::uint32_t, std::uint32_t>& input_core_clusters,
                                                   const std::map<std::uint32_t, core_description_t>& core_descriptions,
                                                   const known_cpu_catalog_t& cpus) {
    const input_clusters_t input = dense_input_clusters(cpus, input_cluster_names, input_core_clusters);
    const std::map<std::uint32_t, std::string>& cluster_names = input.cluster_names;
    const std::map<std::uint32_t, std::uint32_t>& core_clusters = input.core_clusters;
    cluster_information_t result;

    // Core descriptions named after their CPU.
    for (const auto& [core, description] : core_descriptions) {
        core_description_t copy = description;
        // The CPU id decides when the catalog knows it; the reported name counts only otherwise.
        if (const known_cpu_t* cpu = cpus.find_by_id(description.cpu_id); cpu != nullptr) {
            copy.name = cpu->display_name;
        } else {
            copy.name = canonical_or(cpus, description.name, false);
        }
        insert_new(result.core_descriptions, core, std::move(copy));
    }

    // The capture's own clusters.
    std::map<std::string, std::uint32_t, std::less<>> label_to_cluster;
    // Indexed by cluster id: entry n is the label of cluster n. The size checks below guard this,
    // as a gap would shift the labels after it.
    std::vector<std::string> unique_cluster_names;
    // Ids below base_count belong to the capture's named clusters, ids from it upwards to clusters
    // added for cores. The passes further down tell the two apart by this number alone.
    std::uint32_t base_count = 0;
    bool other_seen = false;
    for (const auto& [id, name] : cluster_names) {
        const std::string mapped_name = input_cluster_label(cpus, name);
        const bool is_other = mapped_name == other_label;
        if (is_other) {
            other_seen = true;
        } else if (starts_with(mapped_name, core_name_prefix_unknown)) {
            // input_cluster_label has already turned names beginning with "Unknown" into "Other",
            // so none should arrive here.
            CORLITH_FAIL("is_other || !starts_with(mapped_name, core_name_prefix_unknown)");
        }
        if (label_to_cluster.find(mapped_name) != label_to_cluster.end()) {
            continue;
        }
        label_to_cluster.emplace(mapped_name, id);
        insert_new(result.cluster_names, id, mapped_name);
        base_count = std::max(base_count, id + 1);
        if (unique_cluster_names.size() != id) {
            CORLITH_FAIL("unique_cluster_names.size() == to_underlying_type(id)");
        }
        unique_cluster_names.push_back(mapped_name);
    }
    // A lone "Other" cluster tells nothing about the cores. It is forgotten and numbering restarts
    // at 0; a core that needs the label adds it again below.
    if (label_to_cluster.size() == 1 && other_seen) {
        label_to_cluster.clear();
        result.cluster_names.clear();
        unique_cluster_names.clear();
        base_count = 0;
    }

    // Counted in 64 bits, since the highest 32-bit core number plus one would wrap to 0. Cores
    // beyond core_count that the maps mention are included: a count of 4 with a description for
    // core 7 gives 8.
    std::uint64_t cores = core_count;
    if (!core_clusters.empty()) {
        cores = std::max<std::uint64_t>(cores, static_cast<std::uint64_t>(core_clusters.rbegin()->first) + 1);
    }
    if (!core_descriptions.empty()) {
        cores = std::max<std::uint64_t>(cores, static_cast<std::uint64_t>(core_descriptions.rbegin()->first) + 1);
    }

    // A cluster per kind of core.
    std::uint32_t cluster_id_counter = base_count;
    std::set<std::string> other_names;
    for (std::uint64_t k64 = 0; k64 < cores; ++k64) {
        const auto k = static_cast<std::uint32_t>(k64);
        auto& descriptions = result.core_descriptions;
        if (descriptions.find(k) == descriptions.end()) {
            core_description_t made;
            if (!descriptions.empty()) {
                // An undescribed core copies the nearest described core below it, or the first
                // described one if there is none below. With cores 0 and 4 described, core 2
                // copies core 0 and core 5 copies core 4.
                auto source = descriptions.lower_bound(k);
                source = source == descriptions.begin() ? descriptions.begin() : std::prev(source);
                made.name = source->second.name;
                made.cpu_id = source->second.cpu_id;
                made.tag = source->second.tag;
            } else {
                made.cpu_id = no_cpu_id;
                made.tag = -1;
                if (const auto cluster = core_clusters.find(k); cluster != core_clusters.end()) {
                    if (const auto name = cluster_names.find(cluster->second); name != cluster_names.end()) {
                        made.name = canonical_or(cpus, name->second, false);
                    }
                }
                if (made.name.empty()) {
                    made.name = std::string(core_name_prefix_unknown);
                }
            }
            insert_new(descriptions, k, std::move(made));
        }
        const core_description_t& d = descriptions.at(k);
        const std::string canon = cpus.canonical_cpu_name(d.name, true);
        // The id is tried before the name. The result may still be null, which the branches below
        // allow for.
        const known_cpu_t* s = cpus.find_by_id(d.cpu_id);
        if (s == nullptr) {
            s = cpus.find_by_name(canon.empty() ? std::string_view(d.name) : std::string_view(canon));
        }
        // Sees the table as it grows, so a core also matches labels added for earlier cores, not
        // just those of the capture.
        const auto is_label = [&label_to_cluster](std::string_view label) {
            return label_to_cluster.find(label) != label_to_cluster.end();
        };
        // The label decides which cluster the core joins, while display is the name shown for it.
        // Labels that exist already are tried first, from the catalog's names to the reported one,
        // so that a core joins an existing cluster before a new one is made.
        std::string label;
        std::string display;
        if (d.name == perf_hardware) {
            label = perf_hardware;
            display = core_name_prefix_unknown;
        } else if (starts_with(d.name, core_name_prefix_unknown) || d.name == other_label) {
            // The CPU's name is remembered although the core goes to "Other"; if a single name has
            // gathered by the end, the cluster is shown under it.
            other_names.insert(s != nullptr ? s->display_name : std::string(core_name_prefix_unknown));
            label = other_label;
            display = core_name_prefix_unknown;
        } else if (s != nullptr && is_label(s->counter_set_name)) {
            label = s->counter_set_name;
            display = s->display_name;
        } else if (s != nullptr && is_label(s->display_name)) {
            label = s->display_name;
            display = s->display_name;
        } else if (!canon.empty() && is_label(canon)) {
            label = canon;
            display = s != nullptr ? s->display_name : canon;
        } else if (!d.name.empty() && is_label(d.name)) {
            label = d.name;
            display = s != nullptr ? s->display_name : d.name;
        } else if (s != nullptr) {
            label = s->display_name;
            display = s->display_name;
        } else if (!canon.empty()) {
            label = canon;
            display = canon;
        } else if (d.name.empty()) {
            label = core_name_prefix_unknown;
            display = core_name_prefix_unknown;
        } else {
            label = d.name;
            display = d.name;
        }
        // A new cluster takes the next id, which must equal the list's size for the index to stay
        // the id.
        if (!is_label(label)) {
            if (unique_cluster_names.size() != cluster_id_counter) {
                CORLITH_FAIL("unique_cluster_names.size() == cluster_id_counter");
            }
            label_to_cluster.emplace(label, cluster_id_counter);
            unique_cluster_names.push_back(label);
            ++cluster_id_counter;
        }
        const std::uint32_t id = label_to_cluster.find(label)->second;
        // This replaces the label stored for a capture cluster, and the last core in a cluster
        // sets its name.
        result.cluster_names[id] = display;
        result.core_clusters[k] = id;
    }

    // Clusters that correspond one to one to a cluster of the capture take
    // its id.
    std::map<std::uint32_t, std::set<std::uint32_t>> news_of_old;
    for (const auto& [core, old_id] : core_clusters) {
        if (core >= cores) {
            continue;
        }
        const std::uint32_t new_id = at(result.core_clusters, core);
        // A core that moved to a different named cluster of the capture is not counted. What
        // remains is cores that stayed and cores that went to an added cluster.
        if (old_id == new_id || new_id >= base_count) {
            news_of_old[old_id].insert(new_id);
        }
    }
    std::map<std::uint32_t, std::set<std::uint32_t>> olds_of_new;
    for (const auto& [old_id, news] : news_of_old) {
        // Keeps the old ids below base_count whose counted cores all went to one added cluster.
        if (news.size() == 1 && old_id < base_count && base_count <= *news.begin()) {
            olds_of_new[*news.begin()].insert(old_id);
        }
    }
    std::map<std::uint32_t, std::uint32_t> taken;  // new id -> old id
    std::set<std::uint32_t> dropped;
    for (const auto& [new_id, olds] : olds_of_new) {
        // An added cluster fed by several old ones has no single id to take over, so it keeps an
        // added id.
        if (olds.size() == 1) {
            taken.emplace(new_id, *olds.begin());
            dropped.insert(*olds.begin());
        }
    }
    if (!taken.empty()) {
        // Closes the gaps left by added clusters that moved down. With base_count 2, added
        // clusters 2 and 3, and 2 taking over id 0, cluster 3 becomes 2.
        std::map<std::uint32_t, std::uint32_t> renumbered;
        std::uint32_t next = base_count;
        for (std::uint32_t id = base_count; id < cluster_id_counter; ++id) {
            if (taken.find(id) == taken.end()) {
                renumbered.emplace(id, next++);
            }
        }
        // Gives the new id of a cluster, or nothing for a capture cluster whose id was taken over.
        // Taken is looked up first; capture clusters not involved fall through and keep their id.
        const auto remap = [&](std::uint32_t id) -> std::optional<std::uint32_t> {
            if (const auto t = taken.find(id); t != taken.end()) {
                return t->second;
            }
            if (dropped.count(id) != 0) {
                return std::nullopt;
            }
            if (const auto r = renumbered.find(id); r != renumbered.end()) {
                return r->second;
            }
            return id;
        };
        std::map<std::uint32_t, std::string> names;
        for (const auto& [id, name] : result.cluster_names) {
            if (const auto to = remap(id)) {
                // insert_new also checks the renumbering here: two clusters arriving at one id
                // would be reported, not silently merged.
                insert_new(names, *to, name);
            }
        }
        std::map<std::string, std::uint32_t, std::less<>> labels;
        for (const auto& [label, id] : label_to_cluster) {
            if (const auto to = remap(id)) {
                insert_new(labels, label, *to);
            }
        }
        std::map<std::uint32_t, std::uint32_t> clusters;
        for (const auto& [core, id] : result.core_clusters) {
            if (const auto to = remap(id)) {
                insert_new(clusters, core, *to);
            }
        }
        // Room for the capture's ids plus the added clusters that were not moved down among them.
        std::vector<std::string> unique(base_count + renumbered.size());
        for (std::uint32_t id = 0; id < unique_cluster_names.size(); ++id) {
            if (const auto to = remap(id); to && *to < unique.size()) {
                unique[*to] = unique_cluster_names[id];
            }
        }
        result.cluster_names = std::move(names);
        label_to_cluster = std::move(labels);
        result.core_clusters = std::move(clusters);
        unique_cluster_names = std::move(unique);
    }

    // The capture's clusters go when no core uses one of them.
    bool uses_input_cluster = false;
    for (std::uint64_t k = 0; k < cores; ++k) {
        if (at(result.core_clusters, static_cast<std::uint32_t>(k)) < base_count) {
            uses_input_cluster = true;
            break;
        }
    }
    // The added clusters slide down to start at 0. With base_count 2, clusters 2 and 3 become 0
    // and 1.
    if (!uses_input_cluster && base_count != 0) {
        std::map<std::uint32_t, std::string> names;
        for (const auto& [id, name] : result.cluster_names) {
            if (id >= base_count) {
                names.emplace(id - base_count, name);
            }
        }
        std::map<std::string, std::uint32_t, std::less<>> labels;
        for (const auto& [label, id] : label_to_cluster) {
            if (id >= base_count) {
                labels.emplace(label, id - base_count);
            }
        }
        for (auto& [core, id] : result.core_clusters) {
            // Cannot wrap below zero, as the loop above found no core with an id under base_count.
            id -= base_count;
        }
        result.cluster_names = std::move(names);
        label_to_cluster = std::move(labels);
        unique_cluster_names.erase(unique_cluster_names.begin(),
                                   unique_cluster_names.begin() +
                                       static_cast<std::ptrdiff_t>(std::min<std::size_t>(base_count, unique_cluster_names.size())));
    }

    // One identified kind of core beside clusters that could not be named.
    std::set<std::string> identified;
    // Reads the descriptions as given, not the completed copies, so cores filled in above do not
    // count as identified.
    for (const auto& [core, description] : core_descriptions) {
        if (description.cpu_id != 0 && description.cpu_id != no_cpu_id) {
            identified.insert(description.name);
        }
    }
    if (identified.size() == 1) {
        bool unknown_seen = false;
        std::optional<std::string> shared;
        bool agree = true;
        for (const auto& [id, name] : result.cluster_names) {
            if (starts_with(name, core_name_prefix_unknown)) {
                unknown_seen = true;
            } else if (!shared) {
                shared = name;
            } else if (*shared != name) {
                agree = false;
            }
        }
        // Merges only if the shown names are one real name plus at least one beginning with
        // "Unknown". Clusters 0 "A" and 1 "Unknown" become cluster 0 "A" holding all the cores; a
        // further "B" would prevent it.
        if (agree && unknown_seen && shared) {
            const std::string n = *shared;
            label_to_cluster = {{n, 0}};
            result.cluster_names = {{0, n}};
            unique_cluster_names = {n};
            for (auto& [core, id] : result.core_clusters) {
                id = 0;
            }
            // The merge removed the "Other" label, so without this the lookup below would find
            // nothing and fail.
            other_names.clear();
        }
    }

    // When the cores under "Other" point to one name, the cluster is shown as that. With two or
    // more it keeps the "Unknown" the core loop gave it.
    if (other_names.size() == 1) {
        const auto it = label_to_cluster.find(other_label);
        if (it == label_to_cluster.end()) {
            CORLITH_FAIL("it != label_to_cluster.end()");
        }
        result.cluster_names[it->second] = *other_names.begin();
    }
    return result;
}

}  // namespace corlith::jubrelformat::capture
