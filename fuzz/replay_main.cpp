// The suite's main for a fuzz target: runs its LLVMFuzzerTestOneInput over the seed inputs
// without libFuzzer, so the ordinary toolchain builds every target and its sanitizers check
// every seed. Arguments are files or folders of files (not recursed into); the empty input
// runs first, as libFuzzer runs it, so a target without seeds still runs once. A finding
// ends the process as it would under libFuzzer (a sanitizer report, or the target's abort).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// One input in a block of its exact size, so that a read past its end is caught.
void run_one(const std::vector<char>& bytes) {
    const auto copy = std::make_unique<std::uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), copy.get());
    (void)LLVMFuzzerTestOneInput(copy.get(), bytes.size());
}

bool read_file(const fs::path& path, std::vector<char>& out) {
    std::ifstream in(path, std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad() && in.is_open();
}

// The files an argument names, in name order: a folder's regular files, or the file itself.
bool collect(const fs::path& arg, std::vector<fs::path>& out) {
    std::error_code ec;
    if (!fs::is_directory(arg, ec)) {
        if (!fs::is_regular_file(arg, ec)) return false;
        out.push_back(arg);
        return true;
    }
    std::vector<fs::path> found;
    for (fs::directory_iterator it(arg, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec)) found.push_back(it->path());
    }
    if (ec) return false;
    std::sort(found.begin(), found.end());
    out.insert(out.end(), found.begin(), found.end());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        if (!collect(argv[i], inputs)) {
            std::fprintf(stderr, "replay: cannot read %s\n", argv[i]);
            return 2;
        }
    }
    run_one({});
    for (const auto& path : inputs) {
        std::vector<char> bytes;
        if (!read_file(path, bytes)) {
            std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
            return 2;
        }
        // Named before it runs: a crash report then follows the name of its input.
        std::fprintf(stderr, "replay: %s (%zu bytes)\n", path.c_str(), bytes.size());
        run_one(bytes);
    }
    std::fprintf(stderr, "replay: %zu inputs and the empty one, no finding\n", inputs.size());
    return 0;
}
