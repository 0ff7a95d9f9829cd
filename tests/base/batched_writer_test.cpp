#include "base/batched_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zephyn {
namespace {

// Everything a pipe's reader gets until the writing end is closed.
class PipeReader {
 public:
  PipeReader() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] {
      char buf[65536];
      for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;)
        text_.append(buf, static_cast<std::size_t>(n));
    });
  }
  ~PipeReader() {
    close_writer();
    if (thread_.joinable()) thread_.join();
    ::close(fds_[0]);
  }
  int fd() const { return fds_[1]; }
  void close_writer() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  // Once the writer is closed.
  const std::string& text() {
    close_writer();
    if (thread_.joinable()) thread_.join();
    return text_;
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread thread_;
  std::string text_;
};

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  EXPECT_EQ(at, text.size()) << "the text ends inside a line";
  return lines;
}

// Line i of thread t: short ones mostly, now and then one long enough to be written by its
// caller, so both paths interleave.
std::string line_of(int t, int i) {
  const std::size_t pad = i % 97 == 0 ? BatchedWriter::kDirectBytes + 100 : (i * 7) % 300;
  return std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(pad, 'a' + t);
}

// The line handed over in three parts, cut at a third and two thirds of it.
void write_in_parts(BatchedWriter& writer, std::string_view line) {
  const std::size_t a = line.size() / 3, b = 2 * line.size() / 3;
  writer.write_line(line.substr(0, a), line.substr(a, b - a), line.substr(b));
}

// Which lines may wait, and where they go.
enum class Mix { AllAtOnce, SomeWait, SomeWaitOnASecondWriter };

TEST(BatchedWriter, LinesFromManyThreadsArriveWholeAndInEachThreadsOrder) {
  constexpr int kThreads = 6, kLines = 1500;
  // Every line written at once; lines that may wait among them (each thread its own mix); or
  // those going to a second writer (standard error beside standard output), written by its
  // thread when due.
  for (const Mix mix : {Mix::AllAtOnce, Mix::SomeWait, Mix::SomeWaitOnASecondWriter}) {
    SCOPED_TRACE(static_cast<int>(mix));
    PipeReader reader, second_reader;
    {
      BatchedWriter writer(reader.fd());
      BatchedWriter second(second_reader.fd());
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < kLines; ++i) {
            const std::string line = line_of(t, i);
            if (i % 5 == 1)
              write_in_parts(writer, line);
            else if (mix == Mix::AllAtOnce || (i + t) % 3 == 0)
              writer.write_line(line);
            else if (mix == Mix::SomeWait)
              writer.write_line_soon(line);
            else
              second.write_line_soon(line);
          }
        });
      }
      for (auto& th : threads) th.join();
    }  // the writers go: what they hold is written first
    // Each stream keeps each thread's order, and every line is in one of them once.
    std::map<int, std::vector<int>> seen;
    for (const std::string* text : {&reader.text(), &second_reader.text()}) {
      std::map<int, int> last;
      for (const auto& line : split_lines(*text)) {
        const auto colon = line.find(':');
        const int t = std::stoi(line.substr(0, colon));
        const int i = std::stoi(line.substr(colon + 1));
        ASSERT_EQ(line, line_of(t, i));
        ASSERT_TRUE(!last.contains(t) || last[t] < i) << line;
        last[t] = i;
        seen[t].push_back(i);
      }
    }
    if (mix != Mix::SomeWaitOnASecondWriter) {
      EXPECT_TRUE(second_reader.text().empty());
    }
    ASSERT_EQ(seen.size(), std::size_t{kThreads});
    for (auto& [t, is] : seen) {
      std::sort(is.begin(), is.end());
      ASSERT_EQ(is.size(), std::size_t{kLines}) << "thread " << t;
      for (int i = 0; i < kLines; ++i) ASSERT_EQ(is[i], i) << "thread " << t;
    }
  }
}

// A memory file's whole text.
std::string file_text(int fd) {
  std::string out(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
  EXPECT_EQ(::pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  return out;
}

TEST(BatchedWriter, LinesThatMayWaitLeaveWithTheNextLineOrOnTheirOwn) {
  // Records, then a reply: once the reply's write_line returns, all three are written, in
  // order (taken along by that call, or written by the thread before it).
  {
    const int fd = ::memfd_create("batched-writer-soon", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto writer = std::make_unique<BatchedWriter>(fd);
    writer->write_line_soon("record 1");
    writer->write_line_soon("record 2");
    writer->write_line("reply");
    EXPECT_EQ(file_text(fd), "record 1\nrecord 2\nreply\n");
    // flush() covers them as it covers every other line.
    writer->write_line_soon("record 3");
    writer->flush();
    EXPECT_EQ(file_text(fd), "record 1\nrecord 2\nreply\nrecord 3\n");
    // So does the writer's end.
    writer->write_line_soon("record 4");
    writer.reset();
    EXPECT_EQ(file_text(fd), "record 1\nrecord 2\nreply\nrecord 3\nrecord 4\n");
    ::close(fd);
  }
  // A line that may wait and nothing after it: the thread writes it on its own.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  {
    BatchedWriter writer(fds[1]);
    writer.write_line_soon("alone");
    std::string got;
    char buf[64];
    while (got.find('\n') == std::string::npos) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);  // blocks until the thread writes
      ASSERT_GT(n, 0);
      got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, "alone\n");
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

// A line in parts is one line: written after the lines held before it, short or long (a long
// one from where its parts lie), with parts of any size, empty ones included.
TEST(BatchedWriter, ALineInPartsLeavesWholeAfterTheLinesHeldBeforeIt) {
  const std::string long_body(BatchedWriter::kDirectBytes, 'L');
  const struct {
    const char* name;
    std::string head, body, tail;
  } cases[] = {
      {"short", "{\"id\":1,\"ok\":", "[\"x\",false]", "}"},
      {"long", "{\"id\":2,\"ok\":\"", long_body, "\"}"},
      {"long head alone", long_body, "", ""},
      {"long tail alone", "", "", long_body},
      {"empty", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = ::memfd_create("batched-writer-parts", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
      // The held lines' delay is an hour: only the line in parts takes them out.
      BatchedWriter writer(fd, std::chrono::hours(1));
      writer.write_line_soon("record 1");
      writer.write_line_soon("record 2");
      writer.write_line(c.head, c.body, c.tail);
      const std::string expected = "record 1\nrecord 2\n" + c.head + c.body + c.tail + "\n";
      EXPECT_TRUE(file_text(fd) == expected) << file_text(fd).size() << " " << expected.size();
      writer.write_line("after");
      EXPECT_TRUE(file_text(fd) == expected + "after\n");
    }
    ::close(fd);
  }
}

// A line that may wait is written by nothing but the next line written at once on its own
// writer, a flush, the writer's end or its delay: not by a thread woken for it, nor by a line
// on another writer (standard output beside standard error). The delays here are an hour, so
// nothing but the steps takes a line out.
TEST(BatchedWriter, ALineThatMayWaitLeavesOnlyWithItsOwnWritersNextLineOrItsEnd) {
  struct Step {
    const char* what;
    bool on_second;  // else on the first writer
    bool soon;       // write_line_soon, else write_line
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* first;          // the first writer's text after the steps
    const char* second;         // the second writer's text after the steps
    const char* second_at_end;  // and once the second writer is gone
  };
  const Case cases[] = {
      {"records, then the reply",
       {{"r1", true, true}, {"r2", true, true}, {"reply", true, false}},
       "",
       "r1\nr2\nreply\n",
       "r1\nr2\nreply\n"},
      {"a record, then a line on another writer",
       {{"record", true, true}, {"reply", false, false}},
       "reply\n",
       "",
       "record\n"},
      {"held when the writer goes",
       {{"r1", true, true}, {"own", true, false}, {"last", true, true}},
       "",
       "r1\nown\n",
       "r1\nown\nlast\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int first_fd = ::memfd_create("batched-writer-first", MFD_CLOEXEC);
    const int second_fd = ::memfd_create("batched-writer-second", MFD_CLOEXEC);
    ASSERT_GE(first_fd, 0);
    ASSERT_GE(second_fd, 0);
    {
      BatchedWriter first(first_fd, std::chrono::hours(1));
      auto second = std::make_unique<BatchedWriter>(second_fd, std::chrono::hours(1));
      for (const auto& step : c.steps) {
        BatchedWriter& w = step.on_second ? *second : first;
        if (step.soon)
          w.write_line_soon(step.what);
        else
          w.write_line(step.what);
      }
      EXPECT_EQ(file_text(first_fd), c.first);
      EXPECT_EQ(file_text(second_fd), c.second);
      second.reset();
      EXPECT_EQ(file_text(second_fd), c.second_at_end);
    }
    ::close(first_fd);
    ::close(second_fd);
  }
}

TEST(BatchedWriter, FlushReturnsOnceEverythingBeforeItIsWritten) {
  const int fd = ::memfd_create("batched-writer-test", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  BatchedWriter writer(fd);
  std::string expected;
  const auto file = [fd] {
    std::string out(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
    EXPECT_EQ(::pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
  };
  // Fewer lines than a burst takes are written by their callers before write_line returns:
  // a lone reply never waits for the writer's thread.
  for (std::size_t i = 0; i + 1 < BatchedWriter::kBurstRun; ++i) {
    const std::string line = "alone " + std::to_string(i);
    writer.write_line(line);
    expected += line + "\n";
    EXPECT_EQ(file(), expected);
  }
  // Rounds of a few lines, a burst (the thread gathers it), and a long line behind short ones
  // that may be held back.
  for (const int lines : {1, 3, 200, 1}) {
    for (int i = 0; i < lines; ++i) {
      const std::string line = "round " + std::to_string(lines) + " line " + std::to_string(i);
      writer.write_line(line);
      expected += line + "\n";
    }
    writer.flush();
    EXPECT_EQ(file(), expected);
  }
  writer.write_line("short before");
  const std::string long_line(BatchedWriter::kDirectBytes, 'x');
  writer.write_line(long_line);
  writer.write_line("short after");
  writer.flush();
  expected += "short before\n" + long_line + "\nshort after\n";
  EXPECT_EQ(file(), expected);
  ::close(fd);
}

// After a burst, a line that a gathering takes alone ends the gathering: the next line is
// written by its caller before write_line returns, instead of waiting for the thread (a reply
// held back would hold up the request that follows it).
TEST(BatchedWriter, ALoneLineAfterABurstEndsTheGathering) {
  const int fd = ::memfd_create("batched-writer-lone", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  BatchedWriter writer(fd);
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    const std::string line = "burst " + std::to_string(i);
    writer.write_line(line);
    expected += line + "\n";
  }
  writer.flush();
  writer.write_line("alone");
  writer.flush();
  expected += "alone\n";
  EXPECT_EQ(file_text(fd), expected);
  writer.write_line("next");
  expected += "next\n";
  EXPECT_EQ(file_text(fd), expected);
  ::close(fd);
}

// A long line going out to a reader that has stopped reading holds up no other caller: their
// lines are held and leave after it, written by the thread that writes it.
TEST(BatchedWriter, ALongLineToAStalledReaderKeepsNoOtherCallerWaiting) {
  // The long line given whole, or in parts (a reply between its line's head and tail).
  for (const bool in_parts : {false, true}) {
    SCOPED_TRACE(in_parts ? "in parts" : "whole");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const int pipe_size = ::fcntl(fds[1], F_GETPIPE_SZ);
    ASSERT_GT(pipe_size, 0);
    std::string expected;
    {
      BatchedWriter writer(fds[1]);
      const std::string long_line(static_cast<std::size_t>(pipe_size) * 4, 'L');
      std::thread writing([&] {
        if (in_parts)
          write_in_parts(writer, long_line);
        else
          writer.write_line(long_line);
      });
      // The pipe full: the long line is being written and waits for the reader.
      for (int queued = 0; queued < pipe_size; ::ioctl(fds[0], FIONREAD, &queued))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // These return while nobody reads (were they kept waiting, the test would never end).
      const std::vector<std::string> others{"short reply", std::string(300, 's'), "last"};
      for (const auto& line : others) writer.write_line(line);
      writer.write_line_soon("a record");
      expected = long_line + "\n";
      for (const auto& line : others) expected += line + "\n";
      expected += "a record\n";
      // Now the reader reads everything, in order.
      std::string got;
      std::thread reading([&] {
        char buf[65536];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
          got.append(buf, static_cast<std::size_t>(n));
      });
      writing.join();
      writer.flush();
      ::close(fds[1]);
      reading.join();
      EXPECT_EQ(got.size(), expected.size());
      EXPECT_TRUE(got == expected);
    }
    ::close(fds[0]);
  }
}

TEST(BatchedWriter, AReaderThatGoesAwayLeavesLinesDroppedAndTheWriterWorking) {
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  {
    BatchedWriter writer(fds[1]);
    for (int i = 0; i < 100; ++i) writer.write_line("nobody reads this");
    writer.write_line(std::string(BatchedWriter::kDirectBytes, 'y'));
    writer.write_line("{", std::string(BatchedWriter::kDirectBytes, 'z'), "}");
    writer.write_line("{", "short", "}");
    writer.flush();  // returns: the lines count as done once dropped
    writer.write_line("still taken");
    writer.write_line("{", std::string(BatchedWriter::kDirectBytes, 'z'), "}");
  }
  ::close(fds[1]);
}

}  // namespace
}  // namespace zephyn
