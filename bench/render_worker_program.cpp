// The render worker bench_render_worker starts.
#include <string>
#include <vector>

#include "quarv-engine/query/worker.h"

int main(int argc, char** argv) {
  return lumetra::query::RenderWorkerMain(std::vector<std::string>(argv + 1, argv + argc));
}
