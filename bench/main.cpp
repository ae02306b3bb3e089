// SPDX-License-Identifier: MIT
// kvor_bench: each operation of the library next to its floor, the bare
// system calls the same job needs. Prints Google Benchmark's runs, then a
// summary table and the library's heap use. `--instructions` instead runs
// a fixed number of each under callgrind (see callgrind.sh).
//
// It writes PID files under /var/run, so it runs only in the sandbox.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

#include <kvor.h>

#include "heap.h"
#include "ops.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
constexpr bool have_callgrind = true;
#else
constexpr bool have_callgrind = false;
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_DUMP_STATS_AT(label) (void)(label)
#endif

namespace {

// Every creation registers an at-exit removal, so creations run in batches,
// each in a fresh forked child that leaves with _exit: no process holds more
// than create_warmup + create_batch registrations, and none runs them.
constexpr int create_warmup = 16;
constexpr int create_batch = 256;
constexpr int check_batch = 2000;
constexpr int translate_batch = 2000; // sweeps of 29 codes: -1000 to -974, 0 and 1

kb::VictimSource *victims;

int64_t run_create_batch(void *op_arg)
{
	const auto op = reinterpret_cast<int (*)()>(op_arg);
	kb::store_name(kb::create_name);
	for (int i = 0; i < create_warmup; ++i)
		if (op() != 0)
			return -1;
	const int64_t start = kb::now_ns();
	for (int i = 0; i < create_batch; ++i)
		if (op() != 0)
			return -1;
	return kb::now_ns() - start;
}

// Each sample is the nanoseconds one operation took, or -1 when it failed.
double sample_create(bool library)
{
	int (*op)() = library ? kb::kvor_create : kb::floor_create;
	const int64_t ns = kb::in_child(run_create_batch, reinterpret_cast<void *>(op));
	return ns < 0 ? -1 : static_cast<double>(ns) / create_batch;
}

double sample_check(bool library)
{
	int (*op)() = library ? kb::kvor_check : kb::floor_check;
	const int expected = library ? KVOR_ERR_ALREADY_RUNNING : victims->helper();
	if (op() != expected)
		return -1;
	const int64_t start = kb::now_ns();
	for (int i = 0; i < check_batch; ++i)
		if (op() != expected)
			return -1;
	return static_cast<double>(kb::now_ns() - start) / check_batch;
}

// One fresh victim; only the stop itself is timed.
double sample_stop(bool library)
{
	const pid_t victim = victims->next();
	if (victim < 0 || (library && !kb::record_pid(kb::stop_path, victim)))
		return -1;
	const int64_t start = kb::now_ns();
	const int r = library ? kb::kvor_stop() : kb::floor_stop(victim);
	const int64_t ns = kb::now_ns() - start;
	if (r != 0)
		kill(victim, SIGKILL);
	return victims->wait_reaped() && r == 0 ? static_cast<double>(ns) : -1;
}

// The minor page faults of the last detach sampled, the starting child's
// and the detached grandchild's; NaN after any other operation.
double last_faults = NAN;

double detach_sample(const kb::Detached &d)
{
	last_faults = d.child_faults >= 0 && d.starter_faults >= 0
	                      ? static_cast<double>(d.child_faults + d.starter_faults)
	                      : NAN;
	return static_cast<double>(d.elapsed_ns);
}

double sample_detach(bool library)
{
	return detach_sample(library ? kb::kvor_detach() : kb::floor_detach());
}

// Against the library's own steps made by hand, so only its code differs;
// the variants change one step each, to see what that step costs.
double sample_detach_by_hand(bool library)
{
	return detach_sample(library ? kb::kvor_detach() : kb::hand_detach());
}

double sample_detach_by_hand_pipe(bool library)
{
	return detach_sample(library ? kb::kvor_detach() : kb::hand_detach({.socket_channel = false}));
}

double sample_detach_by_hand_no_fstat(bool library)
{
	return detach_sample(library ? kb::kvor_detach() : kb::hand_detach({.judge_null = false}));
}

double sample_detach_by_hand_touching(bool library)
{
	return detach_sample(library ? kb::kvor_detach()
	                             : kb::hand_detach({.touch_like_library = true}));
}

double sample_translate(bool library)
{
	const char *(*op)() = library ? kb::kvor_translate_all : kb::floor_translate_all;
	const int64_t start = kb::now_ns();
	for (int i = 0; i < translate_batch; ++i)
		benchmark::DoNotOptimize(op());
	return static_cast<double>(kb::now_ns() - start) / translate_batch;
}

// One pair per repetition, library and floor, the order swapped each time
// so that drift (a fork's cost is noisy) falls on both sides alike. The
// time is the library's; the counters keep the floor's time and the pair's
// ratio and difference, whose medians are the figures.
void bm_pair(benchmark::State &state, double (*sample)(bool))
{
	static long pairs;
	for (auto _ : state) {
		const bool library_first = pairs++ % 2 == 0;
		last_faults = NAN;
		const double first = sample(library_first);
		const double first_faults = last_faults;
		last_faults = NAN;
		const double second = sample(!library_first);
		const double second_faults = last_faults;
		const double library = library_first ? first : second;
		const double floor = library_first ? second : first;
		if (library <= 0 || floor <= 0) {
			state.SkipWithError("the operation failed");
			break;
		}
		state.SetIterationTime(library * 1e-9);
		state.counters["floor_ns"] = floor;
		state.counters["ratio"] = library / floor;
		state.counters["diff_ns"] = library - floor;
		if (!std::isnan(first_faults) && !std::isnan(second_faults)) {
			state.counters["faults"] = library_first ? first_faults : second_faults;
			state.counters["floor_faults"] = library_first ? second_faults : first_faults;
		}
	}
}

double p99(const std::vector<double> &v)
{
	std::vector<double> s(v);
	std::sort(s.begin(), s.end());
	const size_t i = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(s.size()))) - 1;
	return s[std::min(i, s.size() - 1)];
}

struct PairPlan {
	const char *name;
	double (*sample)(bool);
	int pairs;
	benchmark::TimeUnit unit;
};
constexpr PairPlan pair_plans[] = {
	{"create", sample_create, 101, benchmark::kMicrosecond},
	{"check", sample_check, 31, benchmark::kMicrosecond},
	{"stop", sample_stop, 301, benchmark::kMicrosecond},
	{"detach", sample_detach, 201, benchmark::kMicrosecond},
	{"detach_by_hand", sample_detach_by_hand, 201, benchmark::kMicrosecond},
	{"detach_by_hand_pipe", sample_detach_by_hand_pipe, 201, benchmark::kMicrosecond},
	{"detach_by_hand_no_fstat", sample_detach_by_hand_no_fstat, 201, benchmark::kMicrosecond},
	{"detach_by_hand_touching", sample_detach_by_hand_touching, 201, benchmark::kMicrosecond},
	{"translate", sample_translate, 31, benchmark::kNanosecond},
};

int pairs_of(const char *name)
{
	for (const PairPlan &p : pair_plans)
		if (std::strcmp(p.name, name) == 0)
			return p.pairs;
	return 0;
}

void register_all()
{
	for (const PairPlan &p : pair_plans)
		benchmark::RegisterBenchmark(p.name, bm_pair, p.sample)
			->UseManualTime()->Iterations(1)->Repetitions(p.pairs)
			->ComputeStatistics("p99", p99)->ReportAggregatesOnly()->Unit(p.unit);
}

// Keeps each aggregate (median, p99) of the time and of every counter.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
	using ConsoleReporter::ConsoleReporter;

	void ReportRuns(const std::vector<Run> &runs) override
	{
		for (const Run &r : runs) {
			if (r.error_occurred)
				failed_ = true;
			if (r.error_occurred || r.run_type != Run::RT_Aggregate)
				continue;
			const std::string key = r.run_name.function_name + " " + r.aggregate_name + " ";
			figures_[key + "time_ns"] =
				r.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
			for (const auto &[name, counter] : r.counters)
				figures_[key + name] = counter.value;
		}
		ConsoleReporter::ReportRuns(runs);
	}

	// For example ("stop", "p99", "floor_ns"); NaN when the run failed.
	double get(const char *op, const char *aggregate, const char *what) const
	{
		const auto it = figures_.find(std::string(op) + " " + aggregate + " " + what);
		return it == figures_.end() ? NAN : it->second;
	}
	bool failed() const { return failed_; }

private:
	std::map<std::string, double> figures_;
	bool failed_ = false;
};

// A time in a readable unit, after an optional sign such as "+".
std::string duration(double ns, const char *sign = "")
{
	char text[32];
	if (std::isnan(ns))
		return "failed";
	if (ns >= 1e6)
		std::snprintf(text, sizeof text, "%s%.3f ms", sign, ns / 1e6);
	else if (ns >= 1e3)
		std::snprintf(text, sizeof text, "%s%.2f us", sign, ns / 1e3);
	else
		std::snprintf(text, sizeof text, "%s%.1f ns", sign, ns);
	return text;
}

std::string figure(const char *format, double value)
{
	char text[32];
	std::snprintf(text, sizeof text, format, value);
	return text;
}

void row(const std::string &op, const std::string &library, const std::string &floor,
         const std::string &ratio, const std::string &goal)
{
	std::printf("| %-34s | %10s | %10s | %10s | %-16s |\n", op.c_str(), library.c_str(),
	            floor.c_str(), ratio.c_str(), goal.c_str());
}

void print_machine()
{
	char date[32];
	const time_t t = time(nullptr);
	std::strftime(date, sizeof date, "%Y-%m-%d", std::localtime(&t));
	utsname u{};
	uname(&u);
	std::printf("\nkvor benchmark, %s, %ld cores online (nproc), Linux %s %s\n\n", date,
	            sysconf(_SC_NPROCESSORS_ONLN), u.release, u.machine);
}

void print_summary(const SummaryReporter &rep)
{
	print_machine();
	row("operation", "kvor", "floor", "kvor/floor", "goal");
	std::printf("|%s|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(12, '-').c_str(),
	            std::string(12, '-').c_str(), std::string(12, '-').c_str(),
	            std::string(18, '-').c_str());
	const auto ratio_row = [&](const char *title, const char *op, const char *goal) {
		row(title, duration(rep.get(op, "median", "time_ns")),
		    duration(rep.get(op, "median", "floor_ns")),
		    figure("%.3fx", rep.get(op, "median", "ratio")), goal);
	};
	const auto diff_row = [&](const char *title, const char *aggregate, const char *goal) {
		const double library = rep.get("stop", aggregate, "time_ns");
		const double floor = rep.get("stop", aggregate, "floor_ns");
		// The median of the pairs' differences; for p99, p99 less p99.
		const double diff = std::strcmp(aggregate, "median") == 0
		                            ? rep.get("stop", aggregate, "diff_ns")
		                            : library - floor;
		row(title, duration(library), duration(floor), duration(diff, "+"), goal);
	};
	ratio_row("PID-file creation", "create", "<= 1.15x");
	ratio_row("running-instance check (-993)", "check", "<= 1.25x");
	diff_row("stop a live process, median", "median", "<= +1.1 ms");
	diff_row("stop a live process, p99", "p99", "<= +2.5 ms");
	ratio_row("detach until the child runs", "detach", "<= 1.05x");
	ratio_row("detach, its own calls by hand", "detach_by_hand", "<= 1.05x");
	ratio_row("kvor_translated_error, 29 codes", "translate", "-");
	std::printf("\nEach row: library and floor run as pairs, in alternate order; times are\n"
	            "medians, ratios the median of the pairs' ratios. Pairs: creation %d (batches\n"
	            "of %d, each batch in a fresh child), check %d (batches of %d), stop %d,\n"
	            "detach %d and %d. Floors: umask, open, flock, getpid, write, flock, close,\n"
	            "umask; open, flock, read, flock, close, kill 0; pidfd_open, SIGKILL, poll;\n"
	            "daemon(0, 0); the detach's own system calls made by hand (the socket\n"
	            "pair, the fstat of /dev/null and the report included); an array lookup.\n",
	            pairs_of("create"), create_batch, pairs_of("check"), check_batch,
	            pairs_of("stop"), pairs_of("detach"), pairs_of("detach_by_hand"));
}

// Each detach next to the library's: the time and the minor page faults
// (the median of each pair's; starting child and detached grandchild).
void print_detach_side_by_side(const SummaryReporter &rep)
{
	std::printf("\nThe detach next to kvor_daemon's, until the detached child runs: the\n"
	            "other side's median time and minor page faults (starting child and\n"
	            "detached child), and kvor's in the same pairs.\n\n");
	std::printf("| %-36s | %10s | %10s | %10s | %11s | %11s |\n", "against", "kvor", "other",
	            "kvor/other", "kvor faults", "its faults");
	std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(38, '-').c_str(),
	            std::string(12, '-').c_str(), std::string(12, '-').c_str(),
	            std::string(12, '-').c_str(), std::string(13, '-').c_str(),
	            std::string(13, '-').c_str());
	const auto side_row = [&](const char *title, const char *op) {
		std::printf("| %-36s | %10s | %10s | %10s | %11s | %11s |\n", title,
		            duration(rep.get(op, "median", "time_ns")).c_str(),
		            duration(rep.get(op, "median", "floor_ns")).c_str(),
		            figure("%.3fx", rep.get(op, "median", "ratio")).c_str(),
		            figure("%.0f", rep.get(op, "median", "faults")).c_str(),
		            figure("%.0f", rep.get(op, "median", "floor_faults")).c_str());
	};
	side_row("its own calls by hand", "detach_by_hand");
	side_row("by hand, a pipe for the report", "detach_by_hand_pipe");
	side_row("by hand, no fstat of /dev/null", "detach_by_hand_no_fstat");
	side_row("by hand, touching kvor's data, errno", "detach_by_hand_touching");
	side_row("daemon(0, 0)", "detach");

	constexpr int forks = 201;
	const kb::FaultCost cost = kb::fault_cost(forks);
	if (cost.pages == 0) {
		std::printf("\nThe cost of a page fault could not be measured here.\n");
		return;
	}
	std::printf("\nA minor page fault in a freshly forked child, the median of %d forks each:\n"
	            "  %s for the copy a write makes (32 pages the parent wrote),\n"
	            "  %s for the first read of a mapped file's page (%d of libc's).\n",
	            forks, duration(cost.copy_ns).c_str(), duration(cost.file_read_ns).c_str(),
	            cost.pages);
}

void heap_row(const char *call, const kb::HeapTally &t)
{
	std::printf("| %-44s | %11ld | %9ld | %9ld |\n", call, t.allocations, t.bytes, t.held);
}

// One call of each operation in this process, with the heap counted.
bool print_heap()
{
	std::printf("\nHeap, one call each: blocks and bytes asked of malloc during the call,\n"
	            "and of those the bytes still held when it returned.\n\n");
	std::printf("| %-44s | %11s | %9s | %9s |\n", "call", "allocations", "bytes", "held");
	std::printf("|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(13, '-').c_str(),
	            std::string(11, '-').c_str(), std::string(11, '-').c_str());

	kb::heap_open();
	kb::store_name(kb::create_name);
	heap_row("kvor_daemon, storing the name \"benchc\"", kb::heap_close());
	kb::heap_open();
	const int created = kb::kvor_create();
	heap_row("kvor_create_pid_file (first in the process)", kb::heap_close());
	kb::heap_open();
	const int checked = kb::kvor_check();
	heap_row("kvor_daemon, running-instance check", kb::heap_close());
	const pid_t victim = victims->next();
	const bool recorded = victim > 0 && kb::record_pid(kb::stop_path, victim);
	kb::heap_open();
	const int stopped = recorded ? kb::kvor_stop() : -1;
	heap_row("kvor_daemon, stop", kb::heap_close());
	if (victim > 0) {
		if (stopped != 0)
			kill(victim, SIGKILL);
		victims->wait_reaped();
	}
	const kb::Detached detached = kb::kvor_detach(true);
	heap_row("kvor_daemon, detach (seen from the child)", detached.heap);
	kb::heap_open();
	kb::kvor_translate_all();
	heap_row("kvor_translated_error, 29 codes", kb::heap_close());
	return created == 0 && checked == KVOR_ERR_ALREADY_RUNNING && stopped == 0 &&
	       detached.elapsed_ns > 0;
}

// Fixed counts of each operation, each dumped under its own label for
// callgrind.sh: "OPERATION SIDE CALLS".
int count_instructions()
{
	if (!have_callgrind) {
		std::fprintf(stderr, "kvor_bench: built without valgrind/callgrind.h\n");
		return 1;
	}
	constexpr int n = 200;
	const auto measure = [](const char *label, int calls, auto &&op) {
		CALLGRIND_TOGGLE_COLLECT;
		for (int i = 0; i < calls; ++i)
			op();
		CALLGRIND_TOGGLE_COLLECT;
		CALLGRIND_DUMP_STATS_AT(label);
	};
	kb::store_name(kb::create_name);
	kb::kvor_create(); // the first creation in a process pays for stdio's set-up
	measure("create kvor 200", n, kb::kvor_create);
	measure("create floor 200", n, kb::floor_create);
	measure("check kvor 200", n, kb::kvor_check);
	measure("check floor 200", n, kb::floor_check);
	measure("translate kvor 200", n, kb::kvor_translate_all);
	measure("translate floor 200", n, kb::floor_translate_all);
	constexpr int stops = 20;
	for (const bool library : {true, false}) {
		for (int i = 0; i < stops; ++i) {
			const pid_t victim = victims->next();
			if (victim < 0 || (library && !kb::record_pid(kb::stop_path, victim)))
				return 1;
			CALLGRIND_TOGGLE_COLLECT;
			const int r = library ? kb::kvor_stop() : kb::floor_stop(victim);
			CALLGRIND_TOGGLE_COLLECT;
			if (r != 0)
				kill(victim, SIGKILL);
			victims->wait_reaped();
		}
		CALLGRIND_DUMP_STATS_AT(library ? "stop kvor 20" : "stop floor 20");
	}
	return 0;
}

// One detach of the named kind and nothing more, for strace -f to count
// (syscalls.sh); the hand-made variants are there to measure side by side.
int detach_once(const char *kind)
{
	struct Kind {
		const char *name;
		kb::Detached (*run)();
	};
	static constexpr Kind kinds[] = {
		{"kvor", [] { return kb::kvor_detach(); }},
		{"hand", [] { return kb::hand_detach(); }},
		{"hand-pipe", [] { return kb::hand_detach({.socket_channel = false}); }},
		{"hand-no-fstat", [] { return kb::hand_detach({.judge_null = false}); }},
		{"hand-touching", [] { return kb::hand_detach({.touch_like_library = true}); }},
		{"daemon", kb::floor_detach},
	};
	for (const Kind &k : kinds)
		if (std::strcmp(k.name, kind) == 0)
			return k.run().elapsed_ns > 0 ? 0 : 1;
	std::fprintf(stderr, "kvor_bench: --detach-once kvor|hand|hand-pipe|hand-no-fstat|hand-touching|daemon\n");
	return 2;
}

} // namespace

int main(int argc, char **argv)
{
	if (std::getenv("KVOR_SANDBOX") == nullptr) {
		std::fprintf(stderr, "kvor_bench writes PID files under /var/run: run it in the sandbox,\n"
		                     "  cmake --build --preset bench   (or tests/sandbox/kvor-sandbox %s)\n",
		             argv[0]);
		return 2;
	}
	if (argc == 3 && std::strcmp(argv[1], "--detach-once") == 0)
		return detach_once(argv[2]);
	if (!kb::prepare_run_dirs()) {
		std::perror("kvor_bench: mkdir under /var/run");
		return 1;
	}
	kb::VictimSource source;
	victims = &source;
	if (!source.ok() || !kb::record_pid(kb::check_path, source.helper())) {
		std::perror("kvor_bench: setting up");
		return 1;
	}

	const bool instructions = argc > 1 && std::strcmp(argv[1], "--instructions") == 0;
	if (instructions) {
		const int r = count_instructions();
		std::fflush(nullptr);
		_exit(r); // leaves the creations' at-exit removals unrun
	}

	benchmark::Initialize(&argc, argv);
	register_all();
	SummaryReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
	                                               : benchmark::ConsoleReporter::OO_Tabular);
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
	print_summary(reporter);
	print_detach_side_by_side(reporter);
	const bool heap_ok = print_heap();
	kb::store_name(kb::create_name); // the at-exit removal then finds its own file
	std::fflush(nullptr);
	return reporter.failed() || !heap_ok ? 1 : 0;
}
