// The program as a process: command line, instance lock, signals, log file
// and daemon mode, run on 127.0.0.1 with a throw-away lock file.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/help_text.h"
#include "support/process.h"
#include "support/proxy.h"
#include "support/tcp_client.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::ExitStatus;
using testsupport::kHelp;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

bool exitedWith(const std::optional<ExitStatus>& status, int code) {
  return status && status->exited && status->code == code;
}

// One proxy on 127.0.0.1 with a fresh port and its own lock file.
struct Proxy {
  TempDir dir;
  uint16_t port = testsupport::freeLoopbackPort();
  std::string lockPath = dir.file("proxy.pid");
  ChildProcess process;
  std::vector<std::string> wrapper;  // a command that runs the program, given behind it

  std::vector<std::string> argv(const std::vector<std::string>& extra) const {
    std::vector<std::string> args = wrapper;
    for (const std::string& word : testsupport::programCommand(PROXY_BINARY)) args.push_back(word);
    args.insert(args.end(), {"-b", "127.0.0.1", "-p", std::to_string(port), "-L", lockPath});
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // Started and listening.
  bool start(const std::vector<std::string>& extra = {}) {
    return port != 0 && process.start(argv(extra)) && testsupport::waitForListener(port, 10s);
  }
  std::optional<ExitStatus> stop(int sig = SIGTERM) {
    process.signal(sig);
    return process.wait(10s);
  }
};

// Runs the program with `args` alone to its end.
struct Outcome {
  std::optional<ExitStatus> status;
  std::string out, err;
};
Outcome runAlone(const std::vector<std::string>& args) {
  ChildProcess child;
  std::vector<std::string> argv = testsupport::programCommand(PROXY_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());
  Outcome run;
  if (!child.start(argv)) return run;
  run.status = child.wait(10s);
  run.out = child.stdoutText();
  run.err = child.stderrText();
  return run;
}

TEST(ProcessTest, HelpIsPrintedOnStderrUnlessQuietCameFirst) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--help"}, kHelp},
      {{"-h", "-q"}, kHelp},
      {{"-q", "-h"}, ""},
      {{"-p", "9000", "-h"}, kHelp},
  };
  for (const Case& c : cases) {
    Outcome run = runAlone(c.args);
    EXPECT_TRUE(exitedWith(run.status, 0)) << c.args[0] << ": " << testsupport::describe(run.status);
    EXPECT_EQ(run.err, c.err) << c.args[0];
    EXPECT_EQ(run.out, "") << c.args[0];
  }
}

// A bad address or port is replaced by the default; a trust file that
// cannot be read ends the run before anything else is done.
TEST(ProcessTest, BadOptionsAreReportedAndReplacedByDefaultsOrEndTheRun) {
  TempDir dir;
  // The lock file cannot be opened, so a run ends before it listens anywhere.
  const std::string lock = dir.file("no/such/dir/proxy.pid");
  const std::string caFile = dir.file("missing.pem");
  const std::string keyOnly = dir.file("key.pem");
  std::ofstream(keyOnly) << "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----\n";
  const std::string banner = "Zomak TV Proxy Server for Pendrake v" ZTV_VERSION " (independent build, no warranty)\n\n";
  const std::string channels = dir.file("channels.txt");
  std::ofstream(channels) << "# ours\n1 News\n\n2 Sport\n1 News again\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-b", "localhost", "-p", "70000", "-L", lock},
       banner + "ERROR: Invalid binding address (requested address localhost), ignoring\n"
                "ERROR: Port out of range (requested port 70000), ignoring\n"
                "ERROR: can not open file " + lock + ", exiting!\n"},
      {{"-L", lock, "--ca-file", caFile},
       banner + "ERROR: Cannot read the certificate file " + caFile + " (No such file or directory), exiting!\n"},
      {{"-L", lock, "--ca-file", dir.path()},
       banner + "ERROR: Cannot read the certificate file " + dir.path() + " (not a file), exiting!\n"},
      {{"-L", lock, "--ca-file", keyOnly},
       banner + "ERROR: Cannot read the certificate file " + keyOnly + " (no certificate in it), exiting!\n"},
      {{"-L", lock, "--channels", channels},
       banner + "ERROR: Channel list " + channels + ":5: channel 1 is given twice, exiting!\n"},
      {{"-L", lock, "--channels", dir.path()},
       banner + "ERROR: Channel list " + dir.path() + " cannot be read (Is a directory), exiting!\n"},
      {{"-L", lock, "--device-id", "1234567X"},
       banner + "ERROR: Invalid device id 1234567X (8 hex digits with the tuner id checksum, 1000000F say), exiting!\n"},
  };
  for (const auto& c : cases) {
    Outcome run = runAlone(c.args);
    EXPECT_TRUE(exitedWith(run.status, 1)) << c.args.back() << ": " << testsupport::describe(run.status);
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(ProcessTest, PortTextWithoutDigitsLetsTheSystemPick) {
  Proxy proxy;
  std::vector<std::string> argv = testsupport::programCommand(PROXY_BINARY);
  argv.insert(argv.end(), {"-b", "127.0.0.1", "-p", "abc", "-L", proxy.lockPath});
  ASSERT_TRUE(proxy.process.start(argv));
  EXPECT_TRUE(testsupport::waitForFileText(proxy.process.stderrPath(),
                                           "Startin Server (address: 127.0.0.1, port: 0)...\n", 10s));
  EXPECT_TRUE(exitedWith(proxy.stop(), 0));
}

TEST(ProcessTest, SecondInstanceLeavesTheRunningOneAndItsFileAlone) {
  Proxy first;
  ASSERT_TRUE(first.start());
  const std::string pidText = std::to_string(first.process.pid()) + "\n";
  ASSERT_TRUE(testsupport::waitForFileText(first.lockPath, pidText, 10s));

  ChildProcess second;
  ASSERT_TRUE(second.start(first.argv({})));
  std::optional<ExitStatus> status = second.wait(10s);
  EXPECT_TRUE(exitedWith(status, 0)) << testsupport::describe(status);
  EXPECT_NE(second.stderrText().find("ERROR: Zomak TV Proxy Server already running, exiting!\n"),
            std::string::npos);
  EXPECT_EQ(readFile(first.lockPath), pidText);
  EXPECT_TRUE(first.process.running());
  EXPECT_TRUE(exitedWith(first.stop(), 0));
}

TEST(ProcessTest, LockFileKeepsOnlyTheNewPid) {
  Proxy proxy;
  ASSERT_TRUE(writeFile(proxy.lockPath, "123456\n"));
  ASSERT_TRUE(proxy.start());
  EXPECT_EQ(readFile(proxy.lockPath), std::to_string(proxy.process.pid()) + "\n");
  EXPECT_TRUE(exitedWith(proxy.stop(), 0));
  EXPECT_EQ(readFile(proxy.lockPath), std::to_string(proxy.process.pid()) + "\n");  // stays behind
}

TEST(ProcessTest, PortInUseEndsWithStatus255) {
  sockaddr_in local{};
  const int holder = testsupport::listenOnLoopback(1, &local);
  ASSERT_GE(holder, 0);
  int port = ntohs(local.sin_port);

  TempDir dir;
  Outcome run = runAlone({"-b", "127.0.0.1", "-p", std::to_string(port), "-L", dir.file("proxy.pid")});
  close(holder);
  EXPECT_TRUE(exitedWith(run.status, 255)) << testsupport::describe(run.status);
  EXPECT_NE(run.err.find("ERROR: startHttpServer, TCP bind failed for port number: " + std::to_string(port) +
                         "\nERROR: Failed to start HTTP server, exiting!\n"),
            std::string::npos)
      << run.err;
}

TEST(ProcessTest, StopSignalsEndAnIdleServerWithStatusZero) {
  for (int sig : {SIGINT, SIGTERM}) {
    Proxy proxy;
    ASSERT_TRUE(proxy.start({"--debug"}));
    std::optional<ExitStatus> status = proxy.stop(sig);
    EXPECT_TRUE(exitedWith(status, 0)) << sig << ": " << testsupport::describe(status);
    std::string err = proxy.process.stderrText();
    EXPECT_NE(err.find("Startin Server (address: 127.0.0.1, port: " + std::to_string(proxy.port) + ")...\n"),
              std::string::npos);
    EXPECT_NE(err.find("Caught signal: " + std::to_string(sig) + ", cleaning up, just a second...\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("DEBUG: Done, exiting...\n"), std::string::npos) << err;
  }
}

// A name server on 127.0.0.154 that takes queries and never answers: a UDP
// socket that nobody reads. Only made-up names under .test are sent to it.
struct SilentNameServer {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool listening = false;
  SilentNameServer() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = inet_addr("127.0.0.154");
    listening = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~SilentNameServer() { close(fd); }
  bool queried() const {
    char query[512];
    return recv(fd, query, sizeof query, MSG_DONTWAIT) > 0;
  }
};

// A stop during a name look-up that gets no answer lands as soon as in any
// other wait, and a relay whose host gets no answer fails after five seconds,
// as a silent source does. A channel whose timeline host gets no answer is
// tried again and again, with never more than one look-up of its own under
// way. The program runs in a mount namespace of its own whose
// /etc/resolv.conf names the silent server.
TEST(ProcessTest, StopSignalsEndAServerInANameLookUpAndALookUpGivesUp) {
  SilentNameServer server;
  if (!server.listening) GTEST_SKIP() << "no UDP port 53 on 127.0.0.154 (not root?)";
  if (std::system("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "no mount namespace (unshare -m)";
  TempDir dir;
  ASSERT_TRUE(writeFile(dir.file("resolv.conf"), "nameserver 127.0.0.154\noptions timeout:5 attempts:2\n"));
  Proxy proxy;
  proxy.wrapper = {"unshare", "-m", "sh", "-c", "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
                   dir.file("resolv.conf")};
  ASSERT_TRUE(proxy.start({"--debug", "--timeline-host", "timeline.example.test"})) << proxy.process.stderrText();
  const std::string request = "GET /x?li=http://video.example.test/v.flv HTTP/1.0\r\n\r\n";

  auto before = std::chrono::steady_clock::now();
  testsupport::HttpReply reply = testsupport::httpExchange(proxy.port, request, 30s);
  const auto failedAfter = std::chrono::steady_clock::now() - before;
  EXPECT_TRUE(reply.closed);
  EXPECT_GE(failedAfter, 4s);
  EXPECT_LT(failedAfter, 7s);
  EXPECT_TRUE(server.queried()) << "the look-up did not reach the silent server";
  EXPECT_NE(proxy.process.stderrText().find("getaddrinfo: "), std::string::npos) << proxy.process.stderrText();
  EXPECT_NE(proxy.process.stderrText().find("connecting to http://video.example.test/v.flv"), std::string::npos);

  const auto threads = [&] {
    size_t count = 0;
    const std::string tasks = "/proc/" + std::to_string(proxy.process.pid()) + "/task";
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator(tasks)) ++count;
    return count;
  };
  // The relay's look-up, given up on, ends on its own: the main and accepting threads are left.
  for (auto end = std::chrono::steady_clock::now() + 20s; threads() > 2 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(threads(), 2u);

  testsupport::TcpClient player;
  ASSERT_TRUE(player.connect(proxy.port));
  ASSERT_TRUE(player.send("GET /tv?id=1 HTTP/1.0\r\n\r\n"));
  std::string answer;
  player.read(answer, 20, 10s);  // the 200 went out: the look-up is under way
  // Two look-ups given up on, and the tries after them: besides the main and
  // accepting threads, the player's, its channel's feeder and one look-up's.
  size_t mostThreads = 0;
  for (auto end = std::chrono::steady_clock::now() + 13s; std::chrono::steady_clock::now() < end;) {
    mostThreads = std::max(mostThreads, threads());
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(mostThreads, 5u);
  EXPECT_NE(proxy.process.stderrText().find("the timeline download failed (2 in a row)"), std::string::npos)
      << proxy.process.stderrText();
  before = std::chrono::steady_clock::now();
  std::optional<ExitStatus> status = proxy.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  EXPECT_TRUE(exitedWith(status, 0)) << testsupport::describe(status);
  const std::string err = proxy.process.stderrText();
  EXPECT_EQ(err.substr(err.size() - 24), "DEBUG: Done, exiting...\n") << err;
}

TEST(ProcessTest, HangupPipeAndTerminalStopAreIgnored) {
  Proxy proxy;
  ASSERT_TRUE(proxy.start());
  for (int sig : {SIGHUP, SIGPIPE, SIGTSTP}) ASSERT_TRUE(proxy.process.signal(sig));
  EXPECT_FALSE(proxy.process.wait(500ms)) << "ended by an ignored signal";
  EXPECT_EQ(proxy.process.stderrText().find("Caught signal"), std::string::npos);
  EXPECT_TRUE(exitedWith(proxy.stop(), 0));
}

// Lines of `log` that hold `text`.
int linesWith(const std::string& log, const std::string& text) {
  int count = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
  return count;
}

// Out of descriptors (a device that opens connection after connection), the
// accepting thread pauses between its tries instead of spinning, and the log
// gets one line as the shortage begins and one with its count once it has
// ended, each in the file at once; meanwhile and afterwards a player is
// served as ever.
TEST(ProcessTest, OutOfDescriptorsTheAcceptLoopPausesAndLogsOnce) {
  Proxy proxy;
  // Room for four connections beside what the program holds (and what it
  // was handed): the flood fills it, as 8 connections waiting for their
  // request could not.
  proxy.wrapper = {"sh", "-c", "ulimit -n $(($(ls /proc/self/fd | wc -l) + 7)) && exec \"$@\"", "sh"};
  const std::string logPath = proxy.dir.file("proxy.log");
  ASSERT_TRUE(proxy.start({"--log", logPath})) << proxy.process.stderrText();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(proxy.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> flood;
  for (int i = 0; i < 60; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    (void)connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    flood.push_back(fd);
  }
  const auto logHas = [&](const std::string& text) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (readFile(logPath).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  EXPECT_TRUE(logHas("ERROR: httpServerThread: accept failed: Too many open files; trying again")) << readFile(logPath);
  std::this_thread::sleep_for(1s);  // a spinning loop would have written a million lines by now
  EXPECT_LE(linesWith(readFile(logPath), "accept failed"), 4) << readFile(logPath).substr(0, 4096);
  for (int fd : flood) close(fd);
  // Served while the shortage is still counted, and after it has ended.
  bool ended = false;
  for (auto end = std::chrono::steady_clock::now() + 30s; !ended && std::chrono::steady_clock::now() < end;) {
    const testsupport::HttpReply reply = testsupport::httpGet(proxy.port, "/status", 10s);
    ASSERT_EQ(reply.raw.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply.raw;
    ended = readFile(logPath).find("(the first: Too many open files), and has worked for 5 s since") !=
            std::string::npos;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(ended) << readFile(logPath).substr(0, 4096);
  EXPECT_TRUE(exitedWith(proxy.stop(), 0));
  EXPECT_LE(linesWith(readFile(logPath), "accept failed"), 4) << readFile(logPath).substr(0, 4096);
}

TEST(ProcessTest, LogFileIsAppendedToAndReceivesEverything) {
  Proxy proxy;
  std::string logPath = proxy.dir.file("proxy.log");
  ASSERT_TRUE(writeFile(logPath, "earlier run\n"));
  ASSERT_TRUE(proxy.start({"-z", "--log", logPath}));
  EXPECT_TRUE(exitedWith(proxy.stop(SIGINT), 0));
  std::string log = readFile(logPath);
  EXPECT_EQ(log.rfind("earlier run\nZomak TV Proxy Server for Pendrake v" ZTV_VERSION, 0), 0u) << log;
  EXPECT_NE(log.find("Caught signal: 2, cleaning up"), std::string::npos);
  EXPECT_EQ(log.substr(log.size() - 24), "DEBUG: Done, exiting...\n");
  EXPECT_EQ(proxy.process.stderrText(), "");
}

// /proc/<pid>/stat field `index` (1-based; the command name must not hold blanks).
std::string statField(pid_t pid, int index) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return "";
  int field = 2;
  size_t start = at + 2;
  while (field + 1 < index && start < stat.size()) {
    start = stat.find(' ', start) + 1;
    ++field;
  }
  return stat.substr(start, stat.find(' ', start) - start);
}

std::string linkTarget(const std::string& path) {
  char target[PATH_MAX] = {};
  ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
  return length < 0 ? "" : std::string(target, static_cast<size_t>(length));
}

// Gone, or a zombie whose reaper is not ours.
bool waitGone(pid_t pid, std::chrono::milliseconds timeout) {
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
    std::string state = statField(pid, 3);
    if (state.empty() || state == "Z") return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(ProcessTest, DaemonDetachesIntoTmpAndStopsOnSigterm) {
  Proxy proxy;
  std::string logName = "ztv-process-test-" + std::to_string(getpid()) + ".log";
  std::string logPath = "/tmp/" + logName;
  std::remove(logPath.c_str());
  ASSERT_TRUE(proxy.process.start(proxy.argv({"--daemon", "-z", "-l", logName})));
  std::optional<ExitStatus> started = proxy.process.wait(10s);
  ASSERT_TRUE(exitedWith(started, 0)) << testsupport::describe(started);

  ASSERT_TRUE(testsupport::waitForFileText(proxy.lockPath, "\n", 10s));
  pid_t pid = std::atoi(readFile(proxy.lockPath).c_str());
  ASSERT_GT(pid, 0);
  struct Killer {  // the daemon is no child of ours: nothing else would end it
    pid_t pid;
    ~Killer() { kill(pid, SIGKILL); }
  } killer{pid};
  ASSERT_TRUE(testsupport::waitForListener(proxy.port, 10s));

  std::string proc = "/proc/" + std::to_string(pid);
  EXPECT_EQ(statField(pid, 6), std::to_string(pid)) << "not a session leader";
  EXPECT_EQ(linkTarget(proc + "/cwd"), "/tmp");
  for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(linkTarget(proc + "/fd/" + std::to_string(fd)), "/dev/null") << fd;
  EXPECT_NE(readFile(proc + "/status").find("Umask:\t0027"), std::string::npos);
  EXPECT_EQ(readFile(proxy.lockPath), std::to_string(pid) + "\n");

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_TRUE(waitGone(pid, 10s));
  std::string log = readFile(logPath);
  std::remove(logPath.c_str());
  EXPECT_EQ(log.rfind("Zomak TV Proxy Server for Pendrake v" ZTV_VERSION, 0), 0u) << log;
  EXPECT_NE(log.find("Caught signal: 15, cleaning up"), std::string::npos) << log;
  EXPECT_NE(log.find("DEBUG: Done, exiting...\n"), std::string::npos) << log;
}

}  // namespace
