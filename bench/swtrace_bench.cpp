// Software-trace stream processor speed against a plain tool over the same
// file, in one run:
//   bench_swtrace [folder] [MiB]
// A synthetic software-trace stream (defaults to 1024 MiB) of job-manager
// messages of both drivers and OpenCL messages is written to
// <folder>/swtrace.bin and fed in 64 KiB blocks through the stream processor
// with the job-manager processor (slot activity counted) and the OpenCL model
// (chain jobs of deleted commands counted); then
// `cat <folder>/swtrace.bin | wc -c` reads the same file (through a pipe, as
// wc -c on a regular file only asks for its size). The folder defaults to a
// new temporary folder, removed at the end.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "jubrelformat/external/opencl_cam_generator.h"
#include "jubrelformat/external/swtrace_processor.h"

namespace {

using clock_type = std::chrono::steady_clock;
using bytes_t = std::vector<std::uint8_t>;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// The time includes starting the shell. A non-zero status ends the whole program, so a returned
// time belongs to a command that reported success.
double run_seconds(const std::string& command) {
    const auto start = clock_type::now();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
    return seconds_since(start);
}

// Appends the low width bytes of v, lowest byte first: put(out, 0x1234, 4) adds 34 12 00 00.
// Higher bits are dropped, and width must not exceed 8, as v has 64 bits to shift.
void put(bytes_t& out, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

// The 4-byte length counts the closing zero byte: "ctx" becomes length 4, three letters and a
// zero, 8 bytes in all.
void text(bytes_t& out, const std::string& t) {
    put(out, t.size() + 1, 4);
    out.insert(out.end(), t.begin(), t.end());
    out.push_back(0);
}

struct declaration_t {
    const char* name;
    const char* types;
    const char* names;
};

// A row's index is its message id, and write_stream uses these ids as plain numbers. Moving or
// inserting a row means renumbering the messages there.
const declaration_t declarations[] = {
    {"KZEB_TL_NEW_LPU", "@ppI", "lpu_fn,lpu,lpu_nr"},      {"KZEB_TL_NEW_CTX", "@pI", "ctx,ctx_nr"},
    {"KZEB_TL_NEW_ATOM", "@pI", "atom,atom_nr"},           {"KZEB_TL_RET_ATOM_CTX", "@pp", "atom,ctx"},
    {"KZEB_TL_RET_ATOM_LPU", "@pps", "atom,lpu,attrib_match_list"},
    {"KZEB_TL_NRET_ATOM_LPU", "@pp", "atom,lpu"},          {"KZEB_TL_NRET_ATOM_CTX", "@pp", "atom,ctx"},
    {"KZEB_TL_DEL_ATOM", "@p", "atom"},                    {"CINSTR_TL_NEW_ATOM", "@pI", "atom,atom_nr"},
    {"CINSTR_TL_DEL_ATOM", "@p", "atom"},                  {"CINSTR_TL_NEW_COMMAND", "@tp", "command"},
    {"CINSTR_TL_ATTRIB_KERNEL_NAME", "@tps", "kernel,name"},
    {"CINSTR_TL_RET_COMMAND_CLOSURE", "@tpp", "command,closure"},
    {"CINSTR_TL_RET_CLOSURE_KERNEL", "@tpp", "closure,kernel"},
    {"CINSTR_TL_ATTRIB_CLOSURE_TIMESTAMPS", "@tpLL", "closure,timestamp_start,timestamp_end"},
    {"CINSTR_TL_DEL_COMMAND", "@tp", "command"},
    {"CINSTR_TL_DEL_CLOSURE", "@tp", "closure"},
};

std::filesystem::path write_stream(const std::filesystem::path& folder, std::uint64_t mib) {
    const auto path = folder / "swtrace.bin";
    std::ofstream out(path, std::ios::binary);
    bytes_t head{4, 8, 4};
    put(head, std::size(declarations), 4);
    // Each declaration is its id and four texts, with the name filling the first two.
    for (std::uint32_t id = 0; id < std::size(declarations); ++id) {
        put(head, id, 4);
        text(head, declarations[id].name);
        text(head, declarations[id].name);
        text(head, declarations[id].types);
        text(head, declarations[id].names);
    }
    // Job slot 2 and a kernel context.
    put(head, 0, 4), put(head, 1, 8), put(head, 0, 8), put(head, 100, 8), put(head, 2, 4);
    // Message 1 announces context 50, and message 0 above announced slot object 100. The atoms
    // below refer to both values, so these two messages have to come first.
    put(head, 1, 4), put(head, 1, 8), put(head, 50, 8), put(head, 5, 4);
    out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
    std::uint64_t written = head.size();
    std::uint64_t t = 10;
    std::uint64_t atom = 1000;
    bytes_t chunk;
    // The size is tested between chunks only, so the file ends up to one chunk over the target. A
    // turn of the inner loop writes 434 bytes and a chunk 434,000, so 1024 MiB takes 2475 chunks.
    // A target of 0 leaves just the head.
    while (written < mib << 20) {
        chunk.clear();
        // One turn is the whole life of one atom. The message times run from t to t + 8 and t then
        // grows by 10, so time never goes backwards: atom 1000 spans 10 to 18 and atom 1001 starts
        // at 20.
        for (int i = 0; i < 1000; ++i, ++atom, t += 10) {
            put(chunk, 2, 4), put(chunk, t, 8), put(chunk, atom, 8), put(chunk, atom & 0xFFFFFFFF, 4);
            put(chunk, 3, 4), put(chunk, t, 8), put(chunk, atom, 8), put(chunk, 50, 8);
            put(chunk, 8, 4), put(chunk, t + 1, 8), put(chunk, atom, 8), put(chunk, atom & 0xFFFFFFFF, 4);
            put(chunk, 4, 4), put(chunk, t + 2, 8), put(chunk, atom, 8), put(chunk, 100, 8), text(chunk, "ctx_nr,atom_nr");
            // The 7 fills the t argument. Command, closure and kernel all take the atom's number
            // as their handle, which keeps them unique per turn and lets the messages below link
            // them.
            put(chunk, 10, 4), put(chunk, t + 3, 8), put(chunk, 7, 4), put(chunk, atom, 8);
            put(chunk, 11, 4), put(chunk, t + 3, 8), put(chunk, 7, 4), put(chunk, atom, 8), text(chunk, "vector_add");
            put(chunk, 12, 4), put(chunk, t + 3, 8), put(chunk, 7, 4), put(chunk, atom, 8), put(chunk, atom, 8);
            put(chunk, 13, 4), put(chunk, t + 3, 8), put(chunk, 7, 4), put(chunk, atom, 8), put(chunk, atom, 8);
            // The closure's start and end, t + 2 and t + 5, equal the times at which messages 4
            // and 5 put the same atom on the slot and take it off.
            put(chunk, 14, 4), put(chunk, t + 4, 8), put(chunk, 7, 4), put(chunk, atom, 8), put(chunk, t + 2, 8), put(chunk, t + 5, 8);
            // The command is deleted only after its kernel name, closure and timestamps are in the
            // stream, as the chain jobs are counted for deleted commands.
            put(chunk, 15, 4), put(chunk, t + 4, 8), put(chunk, 7, 4), put(chunk, atom, 8);
            put(chunk, 16, 4), put(chunk, t + 4, 8), put(chunk, 7, 4), put(chunk, atom, 8);
            put(chunk, 5, 4), put(chunk, t + 5, 8), put(chunk, atom, 8), put(chunk, 100, 8);
            put(chunk, 6, 4), put(chunk, t + 6, 8), put(chunk, atom, 8), put(chunk, 50, 8);
            put(chunk, 7, 4), put(chunk, t + 7, 8), put(chunk, atom, 8);
            put(chunk, 9, 4), put(chunk, t + 8, 8), put(chunk, atom, 8);
        }
        out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
        written += chunk.size();
    }
    // Returning destroys the stream, which flushes and closes the file before main asks for its
    // size.
    return path;
}

struct counting_consumer_t {
    // Counts instead of storing, so the consumer adds little to the measured time. A report raises
    // matched only when it carries a task.
    void on_kolbe_activity(std::uint32_t, std::uint64_t, std::optional<corlith::ds::vipra::task_id_t> task,
                           std::uint32_t active, std::uint32_t) {
        ++reports;
        matched += task ? 1 : 0;
        busy += active;
    }
    std::uint64_t reports = 0;
    std::uint64_t matched = 0;
    std::uint64_t busy = 0;
};

// Counts the jobs the OpenCL model hands over.
struct counting_generation_t final : corlith::jubrelformat::external::opencl::i_opencl_job_generation_t {
    using generator_t = corlith::jubrelformat::external::opencl::opencl_cam_generator_t;
    void generate_opencl_command_jobs(generator_t&, std::uint64_t, std::uint64_t,
                                      const std::shared_ptr<corlith::ds::opencl::opencl_command_t>& command) override {
        chain_jobs += command->chain_jobs.size();
    }
    // This and the overrides below are empty, so writing jobs, links or events takes no part in
    // the measured time.
    void write_opencl_cam_job(std::uint64_t, corlith::ds::opencl::cam_track_uid_t, corlith::ds::opencl::cam_job_uid_t,
                              std::uint64_t, std::uint32_t, corlith::ds::opencl::cam_job_uid_t, const std::string&) override {}
    void opencl_cam_link_jobs_a(generator_t&, std::uint64_t, std::uint64_t) override {}
    void opencl_cam_link_jobs_b(generator_t&, std::uint64_t, std::uint64_t) override {}
    void delete_event(generator_t&, std::uint64_t) override {}
    std::uint64_t chain_jobs = 0;
};

}  // namespace

int main(int argc, char** argv) {
    using namespace corlith;
    // Only a folder made here is removed at the end; one named on the command line stays. The
    // process id keeps runs at the same time apart.
    const bool own_folder = argc < 2;
    const std::filesystem::path folder =
        own_folder ? std::filesystem::temp_directory_path() / ("swtrace_bench_" + std::to_string(::getpid()))
                   : std::filesystem::path(argv[1]);
    std::filesystem::create_directories(folder);
    const std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    const auto path = write_stream(folder, mib);
    // The real file size, as the stream overshoots the requested MiB.
    const double bytes = static_cast<double>(std::filesystem::file_size(path));

    // The parser and the processor report into this object and its counts are read at the end, so
    // it has to outlive both. The same holds for generation.
    counting_consumer_t consumer;
    using parser_t = jubrelformat::external::vntr_uds_kolbe_activity_parser_t<counting_consumer_t>;
    const std::vector<ds::vipra::kolbe_counter_t> counters{{12, "ORVANE_Vantor-Kolbe_opencl"}};
    auto parser = std::make_shared<parser_t>(consumer, 0x77, counters);
    // The stream mixes messages of both drivers, so both kinds are marked before the first block.
    parser->processor().mark_cinstr_stream();
    parser->processor().mark_kzeb_stream();
    auto model = jubrelformat::external::opencl::make_opencl_model();
    counting_generation_t generation;
    jubrelformat::external::vntr_uds_swtrace_protocol_t<counting_consumer_t> processor(
        consumer, 2, parser, std::make_shared<jubrelformat::external::opencl::opencl_message_receiver_t>(model, generation));
    std::vector<char> block(64 * 1024);
    std::ifstream in(path, std::ios::binary);
    const auto start = clock_type::now();
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        // gcount is the length of a short last block, and 0 if the file ends on a block boundary.
        // Messages straddle blocks, since 434 does not divide 65,536, so the processor has to
        // carry a partial message over to the next call.
        processor.process_block(reinterpret_cast<const std::uint8_t*>(block.data()), static_cast<std::size_t>(in.gcount()));
    }
    // Called before the clock is read and the counts are used, so work left for the end is
    // included in both.
    processor.finish();
    const double seconds = seconds_since(start);
    const double wc_seconds = run_seconds("cat '" + path.string() + "' | wc -c >'" + (folder / "wc.out").string() + "'");
    // The ratio is the processor's speed relative to wc: 1 s for wc against 4 s here gives 0.25.
    std::printf("swtrace: %.0f MB in %.2f s = %.0f MB/s (%llu reports, %llu OpenCL chain jobs); wc -c %.2f s = "
                "%.0f MB/s; ratio %.2f\n",
                bytes / 1e6, seconds, bytes / seconds / 1e6, static_cast<unsigned long long>(consumer.reports),
                static_cast<unsigned long long>(generation.chain_jobs), wc_seconds, bytes / wc_seconds / 1e6,
                wc_seconds / seconds);
    std::filesystem::remove(path);
    if (own_folder) {
        std::filesystem::remove_all(folder);
    }
    // A run without a single report or chain job fails, so a speed reached by skipping the
    // messages does not pass as a result.
    return consumer.reports == 0 || generation.chain_jobs == 0 ? 1 : 0;
}
