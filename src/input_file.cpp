// Opening a file for reading, and reading it through signals.
#include "input_file.hpp"

#include <cerrno>

#include "run_report.hpp"

namespace command_support {

namespace {

// Lets go of `file`, opened but no file to read, `error` saying why.
file_handle refused(file_handle& file, int error) {
    // Closing may overwrite errno, so the reason is stored only afterwards; `error` is a copy
    // taken before the close.
    file.reset();
    errno = error;
    return nullptr;
}

}  // namespace

file_handle open_for_reading(const char* path, platform::file_kind* kind) {
    file_handle file{std::fopen(path, "rb")};
    if (!file) {
        return nullptr;
    }
    if (platform::is_closed_standard_stream(file.get())) {
        return refused(file, EBADF);
    }
    const platform::file_kind found = platform::kind_of(file.get());
    if (found == platform::file_kind::unknown || found == platform::file_kind::directory) {
        return refused(file, found == platform::file_kind::directory ? EISDIR : errno);
    }
    if (kind != nullptr) {
        *kind = found;
    }
    // Unbuffering before any I/O cannot fail.
    (void)std::setvbuf(file.get(), nullptr, _IONBF, 0);
    return file;
}

std::size_t read_up_to(std::FILE* file, unsigned char* into, std::size_t size) {
    std::size_t got = std::fread(into, 1, size, file);
    // errno counts only once ferror is set, since a short read at end of file may leave an old
    // EINTR there.
    while (got < size && std::ferror(file) != 0 && errno == EINTR && !platform::was_interrupted()) {
        // The error flag stays set until cleared, so a retry that met end of file would otherwise
        // look interrupted again.
        std::clearerr(file);
        // With 200 of 512 bytes in, this asks for 312 more at `into + 200`.
        got += std::fread(into + got, 1, size - got, file);
    }
    return got;
}

int fail_header(image_format::header_verdict verdict, const char* path, std::size_t got) {
    if (verdict == image_format::header_verdict::unfinished) {
        return fail(msg::UNFINISHED_IMAGE, path, reason::of_fact(fact::HEADER_UNFINISHED));
    }
    // Any verdict but `unfinished` lands here, so callers must rule out `image` first. Ten bytes
    // are reported as too short, sixteen as lacking the fixed bytes.
    return fail(msg::NOT_AN_IMAGE, path,
                got < image_format::HEADER_SIZE ? reason::of_fact(fact::SHORTER_THAN_HEADER, got)
                                                : reason::of_fact(fact::NO_FIXED_BYTES));
}

}  // namespace command_support
