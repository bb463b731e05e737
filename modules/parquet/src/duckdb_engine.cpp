/*
 * Keeps one engine_t for the process, created on first use, and passes settings and the vector
 * size through.
 */
#include "duckdb_engine.h"

namespace corlith::parquet {

engine_t& engine() {
    static engine_t instance;
    return instance;
}

std::uint64_t row_group_granularity() noexcept {
    return duckdb_vector_size();
}

bool configure_engine(engine_settings_t settings) {
    return engine().configure(std::move(settings));
}

}  // namespace corlith::parquet
