// Files that appear complete or not at all. What a tool writes goes to a
// temporary file in the target's own directory, which is renamed over the
// target once complete, as editors and download tools do: until then the
// target keeps its old bytes (or stays absent). A failure, or a signal that
// ends the program, removes the temporary file, so an interrupted run never
// leaves a half file under the final name. Only SIGKILL (and signals the
// program was started with ignored, which stay ignored) cannot be caught.
// A target that is a symbolic link is written through to the file it names
// (as cp writes it); the link stays.
#ifndef CORVALUNE_TOOLS_STAGED_FILE_H
#define CORVALUNE_TOOLS_STAGED_FILE_H

#include <string>

namespace corvalune::tool {

class staged_file {
public:
    // Creates the temporary file beside target. Throws tool_error
    // ("TARGET: cannot write it: ...") when target is a directory or its
    // directory takes no new file.
    explicit staged_file(std::string target);
    // Removes the temporary file unless it was committed.
    ~staged_file();
    staged_file(const staged_file &) = delete;
    staged_file &operator=(const staged_file &) = delete;

    const std::string &target() const { return target_; }
    // Where to write: the temporary file, by name or by its open descriptor.
    const std::string &path() const { return path_; }
    int fd() const { return fd_; }

    // Puts the complete file in place under the target's name, with the
    // old target's permissions (a new file gets 0666 less the umask).
    // Throws tool_error; the temporary file is gone then.
    void commit();

private:
    void discard();

    std::string target_;
    std::string written_; // target_ through its symbolic links
    std::string path_;
    int fd_ = -1;
    int slot_ = -1;
    unsigned mode_ = 0;
};

} // namespace corvalune::tool

#endif
