// The run command as a newcomer meets it: a station whose instruments play,
// a second terminal that finds it, and signals that end it whole. Each case
// starts its own station sandbox inside this test's sandbox.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ctime>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "program.h"

namespace {

using namespace std::chrono_literals;
using harness::Program;
using harness::ProgramOptions;
using harness::ReadFile;
using harness::Shim;
using harness::WaitUntil;

const std::string kTop = STATION_SOURCE_DIR;
const std::string kBuild = STATION_BINARY_DIR;
const std::string kSandbox = kTop + "/sandbox/station-sandbox";
const std::string kEnterHint = "to talk to it from another terminal: " + kSandbox +
                               " --enter -- socat - TCP:[::1]:50111";

// The programs started here run as from a terminal on the host: without
// this test's own shim.
ProgramOptions Plain(bool pipe_input = false) {
  ProgramOptions options;
  options.shim = Shim::kOff;
  options.env = {"LD_PRELOAD", "STATION_BUILD_DIR=" + kBuild};
  options.pipe_input = pipe_input;
  return options;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  std::string field;
  while (std::getline(in, field, '\t')) fields.push_back(field);
  return fields;
}

// The last complete line whose first field is `keyword`.
std::string LastLine(const std::string& text, const std::string& keyword) {
  std::string found;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!in.eof() && line.rfind(keyword + "\t", 0) == 0) found = line;
  return found;
}

// A client from a second terminal, as the hint says; it retries while the
// daemon is still starting.
Program Client() {
  return Program(kSandbox, {"--enter", "--", "socat", "-", "TCP:[::1]:50111,retry=100,interval=0.2"},
                 Plain(true));
}

// A command run in the station's sandbox as from a second terminal.
std::string Enter(const std::vector<std::string>& command, const std::string& pid = "") {
  std::vector<std::string> args = {"--enter"};
  if (!pid.empty()) args.insert(args.end(), {"--pid", pid});
  args.push_back("--");
  args.insert(args.end(), command.begin(), command.end());
  std::string output;
  auto status = harness::Run(kSandbox, args, &output, Plain(), 30s);
  EXPECT_TRUE(status.Success()) << status.ToString() << ": " << output;
  return output;
}

// A file of /proc; empty once its process has gone.
std::string ProcFile(const std::string& path) {
  try {
    return ReadFile(path);
  } catch (const std::system_error&) {
    return "";
  }
}

std::string ParentOf(const std::string& pid) {
  // stat: "pid (comm) state ppid ..."; comm may hold anything but ')'.
  std::string stat = ProcFile("/proc/" + pid + "/stat");
  auto end = stat.rfind(')');
  if (end == std::string::npos) return "";
  std::istringstream fields(stat.substr(end + 1));
  std::string state, parent;
  fields >> state >> parent;
  return parent;
}

// The init of the sandbox that `program` started (a few processes down),
// once the board stands and the agent runs as its init.
std::string InitUnder(const Program& program, std::chrono::milliseconds timeout = 60s) {
  const std::string top = std::to_string(program.pid());
  std::string init;
  WaitUntil([&] {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::string pid = entry.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmdline = ProcFile("/proc/" + pid + "/cmdline");
      if (cmdline.find("/station-sandbox-agent") == std::string::npos ||
          cmdline.find(std::string("\0init\0", 6)) == std::string::npos)
        continue;
      std::string up = pid;
      for (int level = 0; level < 3 && !up.empty() && up != "0"; ++level) {
        up = ParentOf(up);
        if (up == top) {
          init = pid;
          return true;
        }
      }
    }
    return false;
  }, timeout);
  return init;
}

std::string Namespace(const std::string& pid, const char* kind) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + pid + "/ns/" + kind, error).string();
}

// Every process that is still in one of these namespaces.
std::vector<std::string> ProcessesIn(const std::set<std::string>& namespaces) {
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const char* kind : {"pid", "mnt", "net"}) {
      if (namespaces.count(Namespace(pid, kind))) {
        left.push_back(pid + " " + ProcFile("/proc/" + pid + "/comm"));
        break;
      }
    }
  }
  return left;
}

TEST(Station, InstrumentsPlayIntoTheStationAndItLogs) {
  const long started = static_cast<long>(std::time(nullptr));
  Program station(kSandbox, {"--station", "--build-dir", kBuild, "--", kBuild + "/fieldrec/fieldrec"},
                  Plain());
  ASSERT_TRUE(station.WaitForErrors(kEnterHint, 60s)) << station.Errors();

  Program client = Client();
  ASSERT_TRUE(client.WaitForOutput(
      "DATAH\tDATE\tTIME\tSECONDS\tNANOSECONDS\tDIAG\tGPS_LAT\tGPS_LONG\tGPS_ELEV\tGPS_NUMSAT\t"
      "GPS_HORIZDILUTION\tGPS_GEOIDALHEIGHT\tGPS_VELOCITY\tGPS_DIRECTION\tSONIC_U\tSONIC_V\tSONIC_W\t"
      "SONIC_SOS\tSONIC_TEMP\tSONIC_AIN1\tSONIC_AIN2\tSONIC_AIN3\tSONIC_AIN4\tSONIC_PRT\tCH4D\tCH4\t"
      "CH4_TEMP\tCH4_PRESSURE\tCH4_RSSI\tCH4_DROPRATE\tCH4_AUX1\tCH4_AUX2\tCH4_AUX3\tCH4_AUX4\tCHK\n"))
      << client.Output() << client.Errors();
  // Within a few seconds: the head is found by DNS-SD and the three records
  // of one second merge.
  for (const char* keyword : {"\nDATASONIC\t", "\nDATAGPS\t", "\nDATACH4\t", "\nDATA\t"})
    EXPECT_TRUE(client.WaitForOutput(keyword, 30s)) << keyword << " never came:\n" << client.Output();
  // The run command said what plays and how to reach this very sandbox.
  EXPECT_TRUE(station.WaitForErrors("instruments: sonic anemometer on /dev/ttyO4, GPS on /dev/ttyO2 with "
                                    "pulses on /dev/nivar-pps, methane head ch4-sandbox on br0.", 1s))
      << station.Errors();
  std::string init = InitUnder(station);
  ASSERT_FALSE(init.empty());
  EXPECT_TRUE(station.WaitForErrors("station-sandbox: (its init is process " + init +
                                    ": while other sandboxes of this checkout run, add --pid " + init +
                                    " after --enter)\n", 1s))
      << station.Errors();

  client.WriteInput("<nivar><fieldrec><output><status>true</status></output></fieldrec></nivar>\n");
  ASSERT_TRUE(client.WaitForOutput("\nDATASTAT\t", 20s)) << client.Output();
  // Two status lines: the second follows a second of logging.
  ASSERT_TRUE(WaitUntil([&] {
    auto lines = Lines(client.Output());
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.rfind("DATASTAT\t", 0) == 0; }) >= 2;
  }, 20s));
  std::string output = client.Output();

  // Every line's layout, as the station's clients read it.
  struct Shape {
    const char* keyword;
    size_t fields;
  } shapes[] = {{"DATASONIC", 13}, {"DATAGPS", 13}, {"DATACH4", 15}, {"DATA", 35}, {"DATASTAT", 10}};
  for (const auto& shape : shapes) {
    auto fields = Fields(LastLine(output, shape.keyword));
    EXPECT_EQ(fields.size(), shape.fields) << shape.keyword << " in\n" << output;
  }
  // GPS time follows the real clock (a second the station ran), and the
  // merged line is of such a second.
  long now = static_cast<long>(std::time(nullptr));
  auto gps = Fields(LastLine(output, "DATAGPS"));
  ASSERT_GE(gps.size(), 5u);
  EXPECT_GE(std::stol(gps[1]), started) << LastLine(output, "DATAGPS");
  EXPECT_LE(std::stol(gps[1]), now) << LastLine(output, "DATAGPS");
  EXPECT_EQ(gps[2], "0");
  EXPECT_EQ(gps[3], "128") << "a GPS fix";
  auto data = Fields(LastLine(output, "DATA"));
  ASSERT_GE(data.size(), 6u);
  EXPECT_GE(std::stol(data[3]), started) << LastLine(output, "DATA");
  EXPECT_LE(std::stol(data[3]), now) << LastLine(output, "DATA");
  EXPECT_EQ(data[4], "0") << "nanoseconds of a whole second";
  EXPECT_EQ(data[5], "128") << "the GPS fix bit alone: sonic and head are well";
  // The status line: the clock is disciplined (a pulse came with each GPS
  // time) and the data file is open and written (USB state 1).
  auto stat = Fields(LastLine(output, "DATASTAT"));
  ASSERT_EQ(stat.size(), 10u);
  EXPECT_EQ(stat[6], "1") << LastLine(output, "DATASTAT");
  EXPECT_NE(stat[7], "0") << "a disk capacity";
  std::string calls = Enter({"sh", "-c", "cat \"$STATION_SHIM_RECORD\""});
  EXPECT_NE(calls.find("adjtimex "), std::string::npos) << calls;
  EXPECT_NE(calls.find("run program=/usr/bin/systemctl arg1=stop arg2=ntpd"), std::string::npos) << calls;

  // The data file under /home/nivar/data grows while the station runs.
  auto size_of_file = [] {
    return Enter({"sh", "-c", "cd /home/nivar/data && for f in stn-sandbox-*.txt.part; do wc -c < \"$f\"; done"});
  };
  std::string first = size_of_file();
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(WaitUntil([&] { return std::stol(size_of_file()) > std::stol(first); }, 20s)) << first;
  std::string file = Enter({"sh", "-c", "cat /home/nivar/data/stn-sandbox-*.txt.part"});
  EXPECT_NE(file.find("\nDATAH\tDATE\tTIME\tSECONDS\t"), std::string::npos) << file;
  EXPECT_NE(file.find("\nDATA\t"), std::string::npos) << file;
}

// Another program as the board's command: the banner offers the general way
// in rather than the station's port, and the sonic plays into it alone.
TEST(Station, AnotherCommandIsOfferedTheWayInNotTheStationsPort) {
  Program probe(kSandbox,
                {"--station", "--build-dir", kBuild, "--", kBuild + "/tools/windprobe/windprobe", "/dev/ttyO4"},
                Plain());
  ASSERT_TRUE(probe.WaitForOutput("\nSonic: diag=0 u=", 60s)) << probe.Output() << probe.Errors();
  // The banner comes once the run command has seen the sandbox stand, which
  // may be after the command's first lines.
  ASSERT_TRUE(probe.WaitForErrors(" after --enter)\n", 60s)) << probe.Errors();
  std::string init = InitUnder(probe);
  ASSERT_FALSE(init.empty());
  EXPECT_EQ(Lines(probe.Errors()),
            (std::vector<std::string>{
                "station-sandbox: windprobe runs in a sandbox: host name stn-sandbox, br0 192.0.2.10/24; "
                "instruments: sonic anemometer on /dev/ttyO4, GPS on /dev/ttyO2 with pulses on /dev/nivar-pps, "
                "methane head ch4-sandbox on br0.",
                "station-sandbox: Ctrl-C, or kill -INT or -TERM " + std::to_string(probe.pid()) + ", ends it.",
                "station-sandbox: to run a command in it from another terminal: " + kSandbox + " --enter -- COMMAND",
                "station-sandbox: (its init is process " + init + ": while other sandboxes of this checkout run, "
                "add --pid " + init + " after --enter)",
            }));
  kill(probe.pid(), SIGTERM);
  auto status = probe.Wait(30s);
  ASSERT_TRUE(status) << "the run ignored the signal";
  EXPECT_TRUE(status->Success()) << status->ToString();
  EXPECT_NE(probe.Output().find("\nExiting...\n"), std::string::npos) << probe.Output();
}

TEST(Station, TheBareBoardHasNoInstruments) {
  Program station(kSandbox,
                  {"--station", "--bare", "--build-dir", kBuild, "--", kBuild + "/fieldrec/fieldrec"}, Plain());
  ASSERT_TRUE(station.WaitForErrors("no instruments attached (--bare).", 60s)) << station.Errors();
  Program client = Client();
  ASSERT_TRUE(client.WaitForOutput("DATAEVENT\tMODEL\tFieldRec\n", 20s)) << client.Output();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(client.Output().find("\nDATASONIC\t"), std::string::npos) << client.Output();
  EXPECT_EQ(client.Output().find("\nDATAGPS\t"), std::string::npos) << client.Output();
  EXPECT_EQ(Enter({"sh", "-c", "pgrep -fc '[s]tation-sandbox-players' || true"}), "0\n");
}

// A service manager or script stops the run command with a signal to its
// process; the station ends as on Ctrl-C, and nothing of it is left.
TEST(Station, SignalToTheRunCommandEndsTheStationWhole) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    Program run(kTop + "/scripts/run-station", {}, Plain());
    ASSERT_TRUE(run.WaitForErrors(kEnterHint, 120s)) << run.Output() << run.Errors();
    std::string init = InitUnder(run);
    ASSERT_FALSE(init.empty()) << run.Errors();
    // The daemon is up: it greets a client.
    Program client = Client();
    ASSERT_TRUE(client.WaitForOutput("DATAEVENT\tMODEL\tFieldRec\n", 20s)) << client.Output();
    std::set<std::string> namespaces = {Namespace(init, "pid"), Namespace(init, "mnt"), Namespace(init, "net")};
    ASSERT_EQ(namespaces.size(), 3u);
    ASSERT_FALSE(ProcessesIn(namespaces).empty());

    kill(run.pid(), sig);
    auto status = run.Wait(30s);
    if (!status) {
      std::string left;
      for (const std::string& process : ProcessesIn(namespaces)) left += process + "\n";
      FAIL() << "the run command ignored the signal; still running:\n" << left << run.Output() << run.Errors();
    }
    EXPECT_TRUE(status->Success()) << status->ToString();
    EXPECT_NE(run.Output().find("Exiting..."), std::string::npos) << run.Output();
    EXPECT_TRUE(client.Wait(10s)) << "the client's connection stays open";
    // The namespaces end with their last process, and their mounts with them.
    EXPECT_EQ(ProcessesIn(namespaces), std::vector<std::string>{});
  }
}

// A script starts the run command as a background job: a non-interactive
// shell starts that with SIGINT ignored. kill -INT ends the station all the
// same, as Ctrl-C does, and the daemon finishes its data file.
TEST(Station, InterruptEndsTheRunCommandThatAScriptStartedInTheBackground) {
  // The first job shows what its jobs start with; the second is the run
  // command, whose process id comes next.
  Program script("/bin/bash",
                 {"-c", "grep ^SigIgn: /proc/self/status & wait $!; bash \"$0\" & echo \"job $!\"; wait $!",
                  kTop + "/scripts/run-station"},
                 Plain());
  ASSERT_TRUE(script.WaitForOutput("\njob ", 60s)) << script.Output() << script.Errors();
  const auto lines = Lines(script.Output());
  ASSERT_GE(lines.size(), 2u);
  ASSERT_EQ(lines[0].rfind("SigIgn:", 0), 0u) << script.Output();
  ASSERT_TRUE(std::stoull(lines[0].substr(7), nullptr, 16) & (1ull << (SIGINT - 1)))
      << "the shell's jobs start with SIGINT ignored: " << lines[0];
  ASSERT_EQ(lines[1].rfind("job ", 0), 0u) << script.Output();
  const pid_t run = std::stoi(lines[1].substr(4));

  ASSERT_TRUE(script.WaitForErrors(kEnterHint, 120s)) << script.Output() << script.Errors();
  EXPECT_TRUE(script.WaitForErrors("Ctrl-C, or kill -INT or -TERM " + std::to_string(run) + ", ends it.", 1s))
      << script.Errors();
  std::string init = InitUnder(script);
  ASSERT_FALSE(init.empty()) << script.Errors();
  // The data directory lives in the sandbox's own /home: held open from
  // here, it outlasts the sandbox so that the finished file can be seen.
  const std::string data = "/proc/" + init + "/root/home/nivar/data";
  auto names = [](const std::string& directory) {
    std::set<std::string> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error))
      found.insert(entry.path().filename());
    return found;
  };
  ASSERT_TRUE(WaitUntil([&] {
    for (const std::string& name : names(data))
      if (name.size() > 9 && name.compare(name.size() - 9, 9, ".txt.part") == 0) return true;
    return false;
  }, 60s)) << script.Output();
  struct Held {
    int fd;
    ~Held() { if (fd >= 0) close(fd); }
  } held{open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  ASSERT_GE(held.fd, 0) << strerror(errno);
  const std::string kept = "/proc/self/fd/" + std::to_string(held.fd);

  kill(run, SIGINT);
  auto status = script.Wait(60s);
  if (!status) {
    std::set<std::string> namespaces = {Namespace(init, "pid"), Namespace(init, "mnt"), Namespace(init, "net")};
    std::string left;
    for (const std::string& process : ProcessesIn(namespaces)) left += process + "\n";
    FAIL() << "the run command ignored SIGINT; still running:\n" << left << script.Output() << script.Errors();
  }
  EXPECT_TRUE(status->Success()) << status->ToString() << script.Errors();
  EXPECT_NE(script.Output().find("\nExiting...\n"), std::string::npos) << script.Output();
  EXPECT_NE(script.Output().find("\nStopped logging to file: /home/nivar/data/stn-sandbox-"), std::string::npos)
      << script.Output();
  // The file is finished: renamed from its .part name, its lines whole.
  // (Past an hour's end, the hour before has a file of its own.)
  std::string last;
  for (const std::string& name : names(kept)) {
    EXPECT_EQ(name.find(".part"), std::string::npos) << name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0) last = name;
  }
  ASSERT_FALSE(last.empty()) << "no finished data file:\n" << script.Output();
  const std::string text = ReadFile(kept + "/" + last);
  EXPECT_NE(text.find("\nDATAH\tDATE\tTIME\tSECONDS\t"), std::string::npos) << text;
  EXPECT_NE(text.find("\nDATA\t"), std::string::npos) << text;
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n') << text;
}

// Another checkout's sandbox beside ours: a copy of the script elsewhere.
std::string OtherCheckout() {
  std::string other = "/tmp/other-checkout";
  std::filesystem::create_directories(other + "/sandbox");
  std::filesystem::copy_file(kSandbox, other + "/sandbox/station-sandbox",
                             std::filesystem::copy_options::overwrite_existing);
  return other;
}

TEST(Station, EnterFindsTheSandboxOfThisCheckout) {
  std::string other = OtherCheckout();
  auto sandbox = [&](const std::string& script, const std::string& host) {
    return std::make_unique<Program>(
        script, std::vector<std::string>{"--no-dbus", "--hostname", host, "--build-dir", kBuild, "--", "sleep", "600"},
        Plain());
  };
  // --enter that cannot choose: what it says first, and the sandboxes it
  // lists after that.
  auto refused = [](std::string& first, std::set<std::string>& listed) {
    Program enter(kSandbox, {"--enter", "--", "hostname"}, Plain());
    auto status = enter.Wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 125) << enter.Output() << enter.Errors();
    auto lines = Lines(enter.Errors());
    ASSERT_FALSE(lines.empty());
    first = lines[0];
    listed = std::set<std::string>(lines.begin() + 1, lines.end());
  };
  std::string first;
  std::set<std::string> listed;

  auto theirs = sandbox(other + "/sandbox/station-sandbox", "theirs");
  std::string their_init = InitUnder(*theirs);
  ASSERT_FALSE(their_init.empty());
  const std::string none_of_ours =
      "station-sandbox: none of the running sandboxes was started from this checkout (" + kTop + ")";

  // None of this checkout: the only one is entered, with a word that it is
  // another checkout's; of several, none is.
  Program alone(kSandbox, {"--enter", "--", "hostname"}, Plain());
  auto status = alone.Wait(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Success()) << status->ToString() << alone.Errors();
  EXPECT_EQ(alone.Output(), "theirs\n");
  EXPECT_EQ(alone.Errors(), none_of_ours + "; entering the only one, started from " + other + "\n");
  {
    auto theirs_too = sandbox(other + "/sandbox/station-sandbox", "theirs-too");
    std::string too_init = InitUnder(*theirs_too);
    ASSERT_FALSE(too_init.empty());
    refused(first, listed);
    EXPECT_EQ(first, none_of_ours + "; to enter one of them: " + kSandbox + " --enter --pid PID:");
    EXPECT_EQ(listed, (std::set<std::string>{
                          "  --pid " + their_init + "   sleep 600   (started from " + other + ")",
                          "  --pid " + too_init + "   sleep 600   (started from " + other + ")",
                      }));
    theirs_too->Kill();
    ASSERT_TRUE(WaitUntil([&] { return ProcFile("/proc/" + too_init + "/cmdline").empty(); }, 30s));
  }

  auto ours = sandbox(kSandbox, "ours");
  std::string our_init = InitUnder(*ours);
  ASSERT_FALSE(our_init.empty());

  EXPECT_EQ(Enter({"hostname"}), "ours\n");
  EXPECT_EQ(Enter({"hostname"}, their_init), "theirs\n");

  // Two of this checkout: the choice is the user's, with what each runs.
  auto second = sandbox(kSandbox, "second");
  std::string second_init = InitUnder(*second);
  ASSERT_FALSE(second_init.empty());
  refused(first, listed);
  EXPECT_EQ(first, "station-sandbox: several sandboxes run; choose one with " + kSandbox + " --enter --pid PID:");
  EXPECT_EQ(listed, (std::set<std::string>{
                        "  --pid " + our_init + "   sleep 600   (started from " + kTop + ")",
                        "  --pid " + second_init + "   sleep 600   (started from " + kTop + ")",
                        "  --pid " + their_init + "   sleep 600   (started from " + other + ")",
                    }));
}

}  // namespace
