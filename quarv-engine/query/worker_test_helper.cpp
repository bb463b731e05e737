// A render worker and nothing else, for the worker's tests.
#include <string>
#include <vector>

#include "quarv-engine/query/worker.h"

int main(int argc, char** argv) {
  return lumetra::query::RenderWorkerMain(std::vector<std::string>(argv + 1, argv + argc));
}
