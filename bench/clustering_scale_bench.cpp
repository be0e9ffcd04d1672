// Time and peak memory of the clustering as the number of trajectories grows.
//
//   clustering_scale_bench growth [COUNT ...]
//     Generated trajectory sets (default 5000 10000 20000 40000): a grid of
//     sites at spacing 4 on a 320 x 240 frame where trajectories live 6 to
//     30 frames and are replaced when they end, so that about as many
//     coexist as in a 640 x 480 video at spacing 8 and longer sequences give
//     more trajectories. Each size runs ClusteringVelo::run in a child
//     process of its own; prints wall time, processor time, peak resident
//     memory and edge count, then the exponents p of time ~ N^p and
//     memory ~ N^p fitted by least squares on the logarithms.
//
//   clustering_scale_bench video TRAJCLUSTER CONFIG SEQUENCE SPACING FRAMES ...
//     Runs the trajcluster program for the first FRAMES frames (flow cached
//     beforehand, or the time includes it) and prints, per run, wall time,
//     processor time, peak resident memory, the number of trajectories and
//     the stage times of the program's time log.
//
// Peak memory comes from the kernel's accounting of the child (ru_maxrss), so
// it does not depend on the load of the machine; times do.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "clustering/clustering_velo.h"
#include "core/config.h"

namespace {

const int kSpacing = 4;

struct Measure {
  double wall = 0.0;     // seconds
  double cpu = 0.0;      // seconds, user + system
  double peakMB = 0.0;   // MiB
  long long extra = 0;   // edges or trajectories
  bool ok = false;
};

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); }

// Waits for pid and fills the child's processor time and peak memory.
bool reap(pid_t pid, Measure& m) {
  int status = 0;
  rusage ru;
  if (wait4(pid, &status, 0, &ru) != pid) return false;
  m.cpu = seconds(ru.ru_utime) + seconds(ru.ru_stime);
  m.peakMB = static_cast<double>(ru.ru_maxrss) / 1024.0;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Trajectories on a grid of sites; each site holds a chain of trajectories
// of 6 to 30 frames, with a drifting background and two moving objects.
std::vector<CTrack> makeTracks(int count, int& frames, int& width, int& height) {
  const int cols = 80, rows = 60;
  width = cols * kSpacing;
  height = rows * kSpacing;
  std::vector<CTrack> tracks;
  unsigned state = 12345;
  auto next = [&]() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  std::vector<int> end(cols * rows);
  for (int& e : end) e = -static_cast<int>(next() % 20);  // staggered start
  int frame = 0;
  while (static_cast<int>(tracks.size()) < count) {
    for (int site = 0; site < cols * rows && static_cast<int>(tracks.size()) < count; ++site) {
      if (end[site] > frame) continue;
      const int gx = site % cols, gy = site / cols;
      const int start = frame;
      const int length = 6 + static_cast<int>(next() % 25);
      end[site] = start + length;
      float vx = 0.3f, vy = 0.1f;
      if (gx > cols / 8 && gx < cols / 3 && gy > rows / 4 && gy < 3 * rows / 4) {
        vx = 2.0f;
        vy = 0.0f;
      } else if ((gx - 2 * cols / 3) * (gx - 2 * cols / 3) + (gy - rows / 2) * (gy - rows / 2) <
                 rows * rows / 9) {
        vx = -1.0f;
        vy = 1.5f;
      }
      const int x0 = gx * kSpacing + 2, y0 = gy * kSpacing + 2;
      CTrack t(x0, y0, start, 1);
      for (int k = 1; k <= length; ++k) {
        const float jx = (static_cast<float>(next() % 1000) / 1000.0f - 0.5f);
        const float jy = (static_cast<float>(next() % 1000) / 1000.0f - 0.5f);
        t.mX.push_back(static_cast<float>(x0) + vx * static_cast<float>(k) + jx);
        t.mY.push_back(static_cast<float>(y0) + vy * static_cast<float>(k) + jy);
        t.mFlowVariation.push_back(0.2f * static_cast<float>(k));
      }
      tracks.push_back(std::move(t));
    }
    ++frame;
  }
  frames = 0;
  for (const CTrack& t : tracks) frames = std::max(frames, t.mStartFrame + static_cast<int>(t.mX.size()) + 1);
  return tracks;
}

class BenchClustering : public ClusteringVelo {
 public:
  using ClusteringVelo::ClusteringVelo;
};

Measure growthRun(int count) {
  int fd[2];
  Measure m;
  if (pipe(fd) != 0) return m;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fd[0]);
    int frames = 0, width = 0, height = 0;
    std::vector<CTrack> tracks = makeTracks(count, frames, width, height);
    BenchClustering c(0, frames, kSpacing, width, height, -1, 60.0f);
    const auto t0 = std::chrono::steady_clock::now();
    c.run(tracks);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long long edges = static_cast<long long>(c.mEdges.edgeCount());
    double out[2] = {wall, static_cast<double>(edges)};
    const bool ok = write(fd[1], out, sizeof out) == static_cast<ssize_t>(sizeof out);
    _exit(ok ? 0 : 1);
  }
  close(fd[1]);
  double in[2] = {0, 0};
  const bool got = read(fd[0], in, sizeof in) == static_cast<ssize_t>(sizeof in);
  close(fd[0]);
  m.ok = reap(pid, m) && got;
  m.wall = in[0];
  m.extra = static_cast<long long>(in[1]);
  return m;
}

// Least-squares slope of log y against log x.
double exponent(const std::vector<double>& x, const std::vector<double>& y) {
  const int n = static_cast<int>(x.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (int i = 0; i < n; ++i) {
    const double lx = std::log(x[i]), ly = std::log(y[i]);
    sx += lx;
    sy += ly;
    sxx += lx * lx;
    sxy += lx * ly;
  }
  const double den = n * sxx - sx * sx;
  return den != 0.0 ? (n * sxy - sx * sy) / den : 0.0;
}

int growth(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {5000, 10000, 20000, 40000};
  std::printf("%12s %12s %10s %10s %12s\n", "trajectories", "edges", "wall s", "cpu s", "peak MiB");
  std::vector<double> n, wall, cpu, mem;
  for (int c : counts) {
    const Measure m = growthRun(c);
    if (!m.ok) {
      std::fprintf(stderr, "clustering_scale_bench: the run with %d trajectories failed\n", c);
      return 1;
    }
    std::printf("%12d %12lld %10.2f %10.2f %12.1f\n", c, m.extra, m.wall, m.cpu, m.peakMB);
    std::fflush(stdout);
    n.push_back(c);
    wall.push_back(m.wall);
    cpu.push_back(m.cpu);
    mem.push_back(m.peakMB);
  }
  if (n.size() >= 2) {
    std::printf("fitted exponent p (value ~ trajectories^p): wall %.2f, cpu %.2f, peak memory %.2f\n",
                exponent(n, wall), exponent(n, cpu), exponent(n, mem));
  }
  return 0;
}

std::string slurpFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int video(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: clustering_scale_bench video TRAJCLUSTER CONFIG SEQUENCE SPACING FRAMES ...\n");
    return 2;
  }
  const std::string program = argv[2], config = argv[3], sequence = argv[4];
  const int spacing = std::atoi(argv[5]);
  const std::map<std::string, keyvalue> cfg = loadConfigINI(config);
  auto it = cfg.find("resultDir");
  if (it == cfg.end() || it->second.type != 's') {
    std::fprintf(stderr, "clustering_scale_bench: %s sets no resultDir\n", config.c_str());
    return 1;
  }
  std::string resultDir = it->second.text;
  if (!resultDir.empty() && resultDir.back() != '/') resultDir += '/';
  std::printf("%7s %12s %10s %10s %10s  %s\n", "frames", "trajectories", "wall s", "cpu s", "peak MiB",
              "stage processor times (time log)");
  for (int i = 6; i < argc; ++i) {
    const int frames = std::atoi(argv[i]);
    const std::string length = std::to_string(frames), spacingText = std::to_string(spacing);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      const int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
      std::vector<char*> args = {const_cast<char*>(program.c_str()), const_cast<char*>(config.c_str()),
                                 const_cast<char*>(sequence.c_str()), const_cast<char*>("0"),
                                 const_cast<char*>(length.c_str()), const_cast<char*>(spacingText.c_str()),
                                 nullptr};
      execv(program.c_str(), args.data());
      _exit(127);
    }
    Measure m;
    m.ok = pid > 0 && reap(pid, m);
    m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!m.ok) {
      std::fprintf(stderr, "clustering_scale_bench: %s failed for %d frames\n", program.c_str(), frames);
      return 1;
    }
    // The run directory: the frame range, or "_all_" when it covers the list.
    char name[128];
    std::snprintf(name, sizeof name, "Lanterna%d_%04d_%04d_%010.2f/", spacing, 0, frames, 60.0);
    std::string run = resultDir + name + sequence + "/";
    std::string times = slurpFile(run + "ComputationTime" + length + ".txt");
    if (times.empty()) {
      std::snprintf(name, sizeof name, "Lanterna%d_all_%010.2f/", spacing, 60.0);
      run = resultDir + name + sequence + "/";
      times = slurpFile(run + "ComputationTime" + length + ".txt");
    }
    const std::string status = slurpFile(run + "Status" + length + ".txt");
    long long trajectories = -1;
    const size_t at = status.find("Tracking finished: ");
    if (at != std::string::npos) trajectories = std::atoll(status.c_str() + at + 19);
    for (char& c : times)
      if (c == '\n') c = ';';
    std::printf("%7d %12lld %10.2f %10.2f %10.1f  %s\n", frames, trajectories, m.wall, m.cpu, m.peakMB,
                times.c_str());
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "growth") == 0) return growth(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "video") == 0) return video(argc, argv);
  std::fprintf(stderr,
               "usage: clustering_scale_bench growth [COUNT ...]\n"
               "       clustering_scale_bench video TRAJCLUSTER CONFIG SEQUENCE SPACING FRAMES ...\n");
  return 2;
}
