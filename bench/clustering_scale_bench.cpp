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
//   clustering_scale_bench video [--vs BASELINE] [--pairs N] TRAJCLUSTER CONFIG SEQUENCE SPACING FRAMES ...
//     Runs the trajcluster program for the first FRAMES frames (flow cached
//     beforehand, or the time includes it) and prints, per run, wall time,
//     processor time, peak resident memory, the number of trajectories and
//     the stage times of the program's time log. With --vs, a second
//     trajcluster program (an earlier build, say) runs before each run of
//     the first, N times per length, and the medians of both and their
//     ratios follow.
//
// Peak memory comes from the kernel's accounting of the child (ru_maxrss), so
// it does not depend on the load of the machine; times do.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// One run of a trajcluster program for the first frames frames.
struct VideoRun {
  Measure m;
  long long trajectories = -1;
  std::string times;  // the program's time log, lines joined by ';'
};

bool videoRun(const std::string& program, const std::string& config, const std::string& sequence, int spacing,
              const std::string& resultDir, int frames, VideoRun& r) {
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
  r.m.ok = pid > 0 && reap(pid, r.m);
  r.m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!r.m.ok) {
    std::fprintf(stderr, "clustering_scale_bench: %s failed for %d frames\n", program.c_str(), frames);
    return false;
  }
  // The run directory: the frame range, or "_all_" when it covers the list.
  char name[128];
  std::snprintf(name, sizeof name, "Lanterna%d_%04d_%04d_%010.2f/", spacing, 0, frames, 60.0);
  std::string run = resultDir + name + sequence + "/";
  r.times = slurpFile(run + "ComputationTime" + length + ".txt");
  if (r.times.empty()) {
    std::snprintf(name, sizeof name, "Lanterna%d_all_%010.2f/", spacing, 60.0);
    run = resultDir + name + sequence + "/";
    r.times = slurpFile(run + "ComputationTime" + length + ".txt");
  }
  const std::string status = slurpFile(run + "Status" + length + ".txt");
  const size_t at = status.find("Tracking finished: ");
  if (at != std::string::npos) r.trajectories = std::atoll(status.c_str() + at + 19);
  for (char& c : r.times)
    if (c == '\n') c = ';';
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0.0 : n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

int video(int argc, char** argv) {
  const char* usage =
      "usage: clustering_scale_bench video [--vs BASELINE] [--pairs N] TRAJCLUSTER CONFIG SEQUENCE SPACING "
      "FRAMES ...\n";
  std::string baseline;
  int pairs = 1;
  int i = 2;
  for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
    if (std::strcmp(argv[i], "--vs") == 0) {
      baseline = argv[i + 1];
    } else if (std::strcmp(argv[i], "--pairs") == 0) {
      pairs = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "%s", usage);
      return 2;
    }
  }
  if (argc - i < 5 || pairs < 1) {
    std::fprintf(stderr, "%s", usage);
    return 2;
  }
  const std::string program = argv[i], config = argv[i + 1], sequence = argv[i + 2];
  const int spacing = std::atoi(argv[i + 3]);
  const std::map<std::string, keyvalue> cfg = loadConfigINI(config);
  auto it = cfg.find("resultDir");
  if (it == cfg.end() || it->second.type != 's') {
    std::fprintf(stderr, "clustering_scale_bench: %s sets no resultDir\n", config.c_str());
    return 1;
  }
  std::string resultDir = it->second.text;
  if (!resultDir.empty() && resultDir.back() != '/') resultDir += '/';
  // With a baseline the two programs run in turn (baseline first), so that
  // a change of the machine's load falls on both alike.
  std::vector<std::string> programs;
  if (!baseline.empty()) programs.push_back(baseline);
  programs.push_back(program);
  std::printf("%-9s %7s %12s %10s %10s %10s  %s\n", "program", "frames", "trajectories", "wall s", "cpu s",
              "peak MiB", "stage processor times (time log)");
  struct Summary {
    int frames;
    std::vector<double> wall[2], cpu[2], peak[2];
  };
  std::vector<Summary> summaries;
  for (int f = i + 4; f < argc; ++f) {
    Summary sum;
    sum.frames = std::atoi(argv[f]);
    for (int p = 0; p < pairs; ++p)
      for (std::size_t k = 0; k < programs.size(); ++k) {
        VideoRun r;
        if (!videoRun(programs[k], config, sequence, spacing, resultDir, sum.frames, r)) return 1;
        const bool isBaseline = programs.size() == 2 && k == 0;
        std::printf("%-9s %7d %12lld %10.2f %10.2f %10.1f  %s\n", isBaseline ? "baseline" : "new", sum.frames,
                    r.trajectories, r.m.wall, r.m.cpu, r.m.peakMB, r.times.c_str());
        std::fflush(stdout);
        const int side = isBaseline ? 1 : 0;
        sum.wall[side].push_back(r.m.wall);
        sum.cpu[side].push_back(r.m.cpu);
        sum.peak[side].push_back(r.m.peakMB);
      }
    summaries.push_back(sum);
  }
  if (programs.size() == 2) {
    std::printf("\nmedians of %d pairs; ratio = new / baseline\n", pairs);
    std::printf("%7s %10s %10s %7s %10s %10s %7s %10s %10s\n", "frames", "wall new", "wall base", "ratio",
                "cpu new", "cpu base", "ratio", "peak new", "peak base");
    for (const Summary& s : summaries) {
      const double w0 = median(s.wall[0]), w1 = median(s.wall[1]), c0 = median(s.cpu[0]), c1 = median(s.cpu[1]);
      std::printf("%7d %10.2f %10.2f %7.3f %10.2f %10.2f %7.3f %10.1f %10.1f\n", s.frames, w0, w1, w0 / w1, c0, c1,
                  c0 / c1, median(s.peak[0]), median(s.peak[1]));
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "growth") == 0) return growth(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "video") == 0) return video(argc, argv);
  std::fprintf(stderr,
               "usage: clustering_scale_bench growth [COUNT ...]\n"
               "       clustering_scale_bench video [--vs BASELINE] [--pairs N] TRAJCLUSTER CONFIG SEQUENCE SPACING "
               "FRAMES ...\n");
  return 2;
}
