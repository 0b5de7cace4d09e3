// Checks of the ALSA rig itself (scripts/alsa-vm): what the card tests take
// for granted about the guest's kernel and daemons.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/handles.h"

extern char **environ;

namespace {

using namespace std::chrono_literals;

// Exit status and combined output of a shell command.
struct command_result {
  int status;
  std::string output;
};

command_result run(const std::string &command) {
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen((command + " 2>&1").c_str(), "r"), pclose);
  if (!pipe) return {-1, "popen failed"};
  std::string output;
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0) output.append(buffer, n);
  int status = pclose(pipe.release());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

pid_t spawn(std::vector<std::string> args) {
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  return posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

int wait_exit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool write_file(const std::string &path, const std::vector<int16_t> &samples) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(samples.data()),
            static_cast<std::streamsize>(samples.size() * sizeof(int16_t)));
  return static_cast<bool>(out);
}

// Samples of a fixed pseudo-random sequence that never hits 0, so that no
// stretch of the played block can be mistaken for the card's silence.
std::vector<int16_t> noise(size_t count, uint32_t seed) {
  std::vector<int16_t> samples(count);
  for (auto &s : samples) {
    seed = seed * 1664525u + 1013904223u;
    s = static_cast<int16_t>(seed >> 16);
    if (s == 0) s = 1;
  }
  return samples;
}

class temp_dir {
 public:
  temp_dir() {
    char name[] = "/tmp/card_rig.XXXXXX";
    if (mkdtemp(name)) path_ = name;
  }
  ~temp_dir() {
    if (!path_.empty()) run("rm -rf '" + path_ + "'");
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

constexpr int rate = 48000;
constexpr int channels = 2;
constexpr size_t frame_bytes = channels * sizeof(int16_t);

// Whatever device 0 of the loopback card plays, device 1 captures unchanged.
// The capture shows silence first and, after the block, silence and stale
// bytes from an earlier buffer: the comparison aligns on the block's start
// and covers the block alone, which a tail of other samples follows as a
// margin for the little the card may drop at the very end.
TEST(Rig, LoopbackRoundTripIsBitExact) {
  temp_dir dir;
  ASSERT_FALSE(dir.path().empty());
  const auto block = noise(rate / 2 * channels, 0x5eed1234u);
  auto played = block;
  const auto margin = noise(rate / 4 * channels, 0x0badcafeu);
  played.insert(played.end(), margin.begin(), margin.end());
  const std::string played_path = dir.path() + "/played.raw";
  const std::string captured_path = dir.path() + "/captured.raw";
  ASSERT_TRUE(write_file(played_path, played));

  const std::string format[] = {"-f", "S16_LE", "-c", std::to_string(channels), "-r",
                                std::to_string(rate), "-t", "raw", "-q"};
  // Five seconds leave aplay time to start in a slow guest; arecord then
  // stops by itself after that many frames.
  std::vector<std::string> arecord = {"arecord", "-D", "hw:Loopback,1,0", "-s",
                                      std::to_string(5 * rate)};
  arecord.insert(arecord.end(), std::begin(format), std::end(format));
  arecord.push_back(captured_path);
  const pid_t capture = spawn(arecord);
  ASSERT_GT(capture, 0) << "cannot start arecord";

  // Play only once the capture runs: the loopback drops what nobody captures.
  bool running = false;
  for (int i = 0; i < 200 && !running; ++i) {
    running = read_file("/proc/asound/Loopback/pcm1c/sub0/status").find("state: RUNNING") !=
              std::string::npos;
    if (!running) std::this_thread::sleep_for(50ms);
  }
  if (!running) {
    kill(capture, SIGKILL);
    wait_exit(capture);
    FAIL() << "the capture on hw:Loopback,1,0 never ran";
  }
  std::string aplay = "aplay -D hw:Loopback,0,0";
  for (const auto &word : format) aplay += " " + word;
  const auto played_result = run(aplay + " " + played_path);
  EXPECT_EQ(wait_exit(capture), 0) << "arecord failed";
  ASSERT_EQ(played_result.status, 0) << played_result.output;

  const std::string captured = read_file(captured_path);
  const std::string expected(reinterpret_cast<const char *>(block.data()),
                             block.size() * sizeof(int16_t));
  const size_t start = captured.find(expected.substr(0, 64 * frame_bytes));
  ASSERT_NE(start, std::string::npos)
      << "the block's first frames are not in the " << captured.size() << " captured bytes";
  EXPECT_EQ(start % frame_bytes, 0u) << "the capture is not frame-aligned";
  ASSERT_GE(captured.size() - start, expected.size()) << "the capture ends inside the block";
  const std::string got = captured.substr(start, expected.size());
  if (got != expected) {
    size_t i = 0;
    while (got[i] == expected[i]) ++i;
    FAIL() << "the capture differs from the played block at byte " << i << " of "
           << expected.size();
  }
}

long read_integer(snd_ctl_t *ctl, snd_ctl_elem_id_t *id) {
  snd_ctl_elem_value_t *raw = nullptr;
  if (snd_ctl_elem_value_malloc(&raw) < 0) return -1000;
  corvalune_test::ElemValuePtr value(raw);
  snd_ctl_elem_value_set_id(value.get(), id);
  if (snd_ctl_elem_read(ctl, value.get()) < 0) return -1000;
  return snd_ctl_elem_value_get_integer(value.get(), 0);
}

// The kernel locks a user element to the client that added it: another
// process cannot write it until that client unlocks it.
TEST(Rig, UserElementIsLockedToItsCreatorUntilUnlocked) {
  snd_ctl_t *raw_ctl = nullptr;
  ASSERT_EQ(snd_ctl_open(&raw_ctl, "hw:Loopback", 0), 0) << "no card named Loopback";
  corvalune_test::CtlPtr ctl(raw_ctl);
  snd_ctl_elem_id_t *raw_id = nullptr;
  ASSERT_EQ(snd_ctl_elem_id_malloc(&raw_id), 0);
  corvalune_test::ElemIdPtr id(raw_id);
  snd_ctl_elem_id_set_interface(id.get(), SND_CTL_ELEM_IFACE_MIXER);
  snd_ctl_elem_id_set_name(id.get(), "Rig Lock Check Volume");

  ASSERT_EQ(snd_ctl_elem_add_integer(ctl.get(), id.get(), 1, 0, 100, 1), 0);
  const std::string cset = "amixer -c Loopback cset name='Rig Lock Check Volume' 42";
  const auto locked = run(cset);
  EXPECT_NE(locked.status, 0) << locked.output;
  EXPECT_NE(locked.output.find("Operation not permitted"), std::string::npos) << locked.output;
  EXPECT_EQ(read_integer(ctl.get(), id.get()), 0);

  ASSERT_EQ(snd_ctl_elem_unlock(ctl.get(), id.get()), 0);
  const auto unlocked = run(cset);
  EXPECT_EQ(unlocked.status, 0) << unlocked.output;
  EXPECT_EQ(read_integer(ctl.get(), id.get()), 42);
  const auto shown = run("amixer -c Loopback cget name='Rig Lock Check Volume'");
  EXPECT_NE(shown.output.find(": values=42"), std::string::npos) << shown.output;

  EXPECT_EQ(snd_ctl_elem_remove(ctl.get(), id.get()), 0);
}

// A line sent with syslog(3), without openlog, reaches the guest's daemon
// with its facility and priority and lands in the file it writes.
TEST(Rig, SyslogLineCanBeReadBack) {
  const char *file = std::getenv("CORVALUNE_SYSLOG_FILE");
  ASSERT_NE(file, nullptr) << "no CORVALUNE_SYSLOG_FILE: run inside scripts/alsa-vm";
  const std::string text =
      "rig check " + std::to_string(getpid()) + "-" +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  syslog(LOG_ERR, "%s", text.c_str());

  std::string line;
  for (int i = 0; i < 100 && line.empty(); ++i) {
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);)
      if (l.find(text) != std::string::npos) line = l;
    if (line.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(line.empty()) << "\"" << text << "\" not in " << file;
  EXPECT_NE(line.find(" user.err "), std::string::npos) << line;
  EXPECT_NE(line.find(": " + text), std::string::npos) << line;
}

}  // namespace
