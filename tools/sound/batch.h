// Many files in one run: every INPUT equalized into a folder under its own
// name, several at once, with a progress line on a terminal and a summary.
#ifndef CORVALUNE_TOOLS_BATCH_H
#define CORVALUNE_TOOLS_BATCH_H

#include <functional>
#include <string>
#include <vector>

namespace corvalune::tool {

struct batch_request {
    std::vector<std::string> inputs;
    std::string dir;    // where the outputs go
    std::string type;   // the outputs' extension in place of the inputs', or ""
    unsigned jobs = 0;  // files at once; 0: one per core
    bool force = false; // replace outputs that exist
    // Equalizes one input into output and returns what to say about it
    // (warnings, the -v line; may be empty). Throws tool_error on failure.
    std::function<std::string(const std::string &input, const std::string &output)> run;
};

// The name an input's output takes in the folder.
std::string batch_output_name(const std::string &input, const std::string &dir,
                              const std::string &type);

// Runs the batch, reporting each failed or kept file and, at the end, a
// summary on standard error, every line starting with program. Returns
// the number of files that failed.
std::size_t run_batch(const batch_request &request, const char *program);

// The most files a batch writes at once.
constexpr unsigned kMaxBatchJobs = 64;

} // namespace corvalune::tool

#endif
