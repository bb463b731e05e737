#pragma once

// Turns the tasks that the task-state tracker followed through the second
// pass into the generic process model: one process per thread group, plus a
// "kernel" and an "idle" pseudo-process per virtual machine.

#include <filesystem>
#include <map>

#include "analysis/model/generic_process_model.h"
#include "core/types/strong_ids.h"
#include "jubrelformat/pass_two/events/task_id.h"
#include "jubrelformat/pass_two/linux_task_state_tracker/linux_task_state_tracker.h"

namespace corlith::jubrelformat::capture {

/// Adds the processes and threads of `tasks` (by unique thread id) to
/// `model`, drawing unique process ids from `ids`, the counter that also
/// gave the unique thread ids. Groups are visited in ascending order of
/// their leader's unique thread id and machines in ascending vm uid, so the
/// same capture always gets the same ids. A thread is listed when an event
/// was attributed to it (`referenced`) and active when it had events of its
/// own.
void build_generic_process_model(const std::map<unique_thread_id_t, pass_two::linux_thread_state_t>& tasks,
                                 pass_two::unique_thread_id_allocator_t& ids, analysis::generic_process_model_t& model);

/// Builds the model of `tasks` as `build_generic_process_model` does and
/// saves it as "applications.xml" in `db_directory` (only listed threads are
/// written); returns the model.
analysis::generic_process_model_t write_applications_xml(
    const std::map<unique_thread_id_t, pass_two::linux_thread_state_t>& tasks,
    pass_two::unique_thread_id_allocator_t& ids, const std::filesystem::path& db_directory);

}  // namespace corlith::jubrelformat::capture
