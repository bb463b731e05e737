/*
 * Writes thread and task ids to a stream, a task whose process id is not set coming out as
 * {pid=none, tid=5}.
 */
#include "jubrelformat/pass_two/events/task_id.h"

namespace corlith::jubrelformat::pass_two {

std::ostream& operator<<(std::ostream& out, thread_id_t tid) {
    return out << static_cast<std::int32_t>(tid);
}

std::ostream& operator<<(std::ostream& out, const task_id_t& task) {
    out << "{pid=";
    if (task.pid) {
        out << *task.pid;
    }
    else {
        out << "none";
    }
    return out << ", tid=" << task.tid << '}';
}

}  // namespace corlith::jubrelformat::pass_two
