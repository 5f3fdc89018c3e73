// Runs a fuzz target over files and directories of inputs, without libFuzzer:
// the corpus becomes a plain test under any compiler, a sanitizer build or valgrind.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Runs stored inputs through the two libFuzzer entry points declared here, which the linked target
// defines. The target is initialised once, then the arguments are expanded into one list of files,
// and each file is read whole and handed over as bytes. The target's return value is not looked
// at, so the closing message is reached when no input has ended the process.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void collect(const std::string& path, std::vector<std::string>& files) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        fprintf(stderr, "hws fuzz replay: no such input: %s\n", path.c_str());
        exit(2);
    }
    if (!S_ISDIR(info.st_mode)) {
        files.push_back(path);
        return;
    }
    DIR* dir = opendir(path.c_str());
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            names.push_back(entry->d_name);
    closedir(dir);
    // readdir gives the entries in no fixed order; sorting the names makes the replay order
    // repeatable.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) collect(path + "/" + name, files);
}

}  // namespace

int main(int argc, char** argv) {
    LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) collect(argv[i], files);
    for (const std::string& file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    printf("hws fuzz replay: %zu inputs, no broken promise\n", files.size());
    // A run without a single input counts as a failure, so an empty corpus cannot pass for a good
    // one.
    return files.empty() ? 1 : 0;
}
