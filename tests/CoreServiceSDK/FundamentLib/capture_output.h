// Sends stdout and stderr to files in a private temp dir for the life of the
// object, so tests can read what the library printed.
#ifndef KORA_TEST_CAPTURE_OUTPUT_H
#define KORA_TEST_CAPTURE_OUTPUT_H

#include <cstdio>
#include <fcntl.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>

// The constructor keeps duplicates of descriptors 1 and 2, then points both at files of their own.
// Text is read back by path, so out() and err() work while capture is still on. restore() puts the
// saved descriptors back, and the destructor calls it before removing the files.
class CaptureOutput {
public:
    CaptureOutput()
    {
        char tmpl[] = "/tmp/kora-capture-XXXXXX";
        const char *d = mkdtemp(tmpl);
        dir_ = d != nullptr ? d : "/tmp";
        // Text buffered before the switch must go to the old target, not into the capture.
        fflush(stdout);
        fflush(stderr);
        saved_[0] = dup(1);
        saved_[1] = dup(2);
        for (int i = 0; i < 2; ++i) {
            path_[i] = dir_ + (i == 0 ? "/out" : "/err");
            int fd = open(path_[i].c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
            dup2(fd, i + 1);
            close(fd);
        }
    }
    ~CaptureOutput()
    {
        restore();
        unlink(path_[0].c_str());
        unlink(path_[1].c_str());
        rmdir(dir_.c_str());
    }
    CaptureOutput(const CaptureOutput &) = delete;
    CaptureOutput &operator=(const CaptureOutput &) = delete;

    void restore()
    {
        // Saved values of -1 mark capture as ended, so a second call, such as the destructor's,
        // does nothing.
        if (saved_[0] < 0) return;
        fflush(stdout);
        fflush(stderr);
        dup2(saved_[0], 1);
        dup2(saved_[1], 2);
        close(saved_[0]);
        close(saved_[1]);
        saved_[0] = saved_[1] = -1;
    }
    std::string out() { return read(0); }
    std::string err() { return read(1); }

private:
    std::string read(int i)
    {
        // Buffered text must reach the file first; each call then reads from the start.
        fflush(stdout);
        fflush(stderr);
        std::string s;
        FILE *f = fopen(path_[i].c_str(), "rb");
        if (f == nullptr) return s;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        fclose(f);
        return s;
    }
    std::string dir_;
    std::string path_[2];
    int saved_[2] = {-1, -1};
};

#endif
