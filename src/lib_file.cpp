// File access with fatal failure.
#include "fatal.hpp"
#include "row_io.hpp"
#include "varnolt.h"

#include <cstdio>
#include <sys/stat.h>

extern "C" {

FILE *openfile(const char *filename, const char *mode)
{
    FILE *fp = std::fopen(filename, mode);
    if (fp != nullptr) {
        // A directory opens for reading on this platform but holds no
        // image: it cannot be opened as a file.
        struct stat st;
        if (fstat(fileno(fp), &st) == 0 && S_ISDIR(st.st_mode)) {
            std::fclose(fp);
            fp = nullptr;
        }
    }
    if (fp == nullptr)
        varnolt::failf("Error: cannot open file: %s\n", filename);
    return fp;
}

void readdata(void *data, int64_t size, FILE *fp)
{
    // fread returns 0 for an item of no bytes, which the test below would take for a failed read.
    if (size == 0)
        return;
    // The block is read as one item, so a file ending partway through it is a failure, not a short
    // read.
    if (size < 0 || std::fread(data, static_cast<size_t>(size), 1, fp) != 1)
        varnolt::fail_read();
}

void writedata(const void *data, int64_t size, FILE *fp)
{
    // As with fread, an item of no bytes would count as failed.
    if (size == 0)
        return;
    if (size < 0 || std::fwrite(data, static_cast<size_t>(size), 1, fp) != 1)
        varnolt::fail_write();
}

// Counts whole lines and drops a partial last one: 100 bytes at width 6 and element size 4 are 25
// elements, so 4 lines. The stream is left at its start, whatever its position was before.
int64_t file_length(FILE *fp, int64_t width, int64_t element_size)
{
    if (width < 1 || element_size < 1)
        varnolt::fail("Error: file_length: width and element size must be at least 1\n");
    if (fseeko(fp, 0, SEEK_END) != 0)
        varnolt::fail("Error: cannot determine the file length\n");
    int64_t bytes = ftello(fp);
    if (bytes < 0)
        varnolt::fail("Error: cannot determine the file length\n");
    std::rewind(fp);
    return (bytes / element_size) / width;
}

} // extern "C"
