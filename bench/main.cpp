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
constexpr int create_batches = 31;
constexpr int check_repetitions = 5;
constexpr int stop_runs = 301;
constexpr int detach_pairs = 201;
constexpr int translate_calls = 29; // -1000 to -974, 0 and 1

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

void bm_create(benchmark::State &state, int (*op)())
{
	for (auto _ : state) {
		const int64_t ns = kb::in_child(run_create_batch, reinterpret_cast<void *>(op));
		if (ns < 0) {
			state.SkipWithError("creating the PID file failed");
			break;
		}
		state.SetIterationTime(static_cast<double>(ns) * 1e-9 / create_batch);
	}
}

void bm_check(benchmark::State &state, int (*op)(), int expected)
{
	for (auto _ : state) {
		const int r = op();
		if (r != expected) {
			state.SkipWithError("the check did not see the live instance");
			break;
		}
	}
}

// Stops one fresh victim per iteration; only the stop itself is timed.
void bm_stop(benchmark::State &state, bool library)
{
	for (auto _ : state) {
		const pid_t victim = victims->next();
		if (victim < 0 || (library && !kb::record_pid(kb::stop_path, victim))) {
			state.SkipWithError("no victim to stop");
			break;
		}
		const int64_t start = kb::now_ns();
		const int r = library ? kb::kvor_stop() : kb::floor_stop(victim);
		const int64_t ns = kb::now_ns() - start;
		if (r != 0)
			kill(victim, SIGKILL);
		if (!victims->wait_reaped() || r != 0) {
			state.SkipWithError("the victim was not stopped");
			break;
		}
		state.SetIterationTime(static_cast<double>(ns) * 1e-9);
	}
}

// One pair per repetition, the order swapped each time, so that drift in a
// fork's cost falls on both sides alike; the counters keep the floor's time
// and the pair's ratio, whose median is the figure.
void bm_detach(benchmark::State &state)
{
	static int pair;
	for (auto _ : state) {
		const bool library_first = pair++ % 2 == 0;
		kb::Detached library;
		kb::Detached floor;
		if (library_first) {
			library = kb::kvor_detach();
			floor = kb::floor_detach();
		} else {
			floor = kb::floor_detach();
			library = kb::kvor_detach();
		}
		if (library.elapsed_ns <= 0 || floor.elapsed_ns <= 0) {
			state.SkipWithError("detaching failed");
			break;
		}
		state.SetIterationTime(static_cast<double>(library.elapsed_ns) * 1e-9);
		state.counters["floor_us"] = static_cast<double>(floor.elapsed_ns) * 1e-3;
		state.counters["ratio"] =
			static_cast<double>(library.elapsed_ns) / static_cast<double>(floor.elapsed_ns);
	}
}

void bm_translate(benchmark::State &state, const char *(*op)())
{
	for (auto _ : state)
		benchmark::DoNotOptimize(op());
}

double p99(const std::vector<double> &v)
{
	std::vector<double> s(v);
	std::sort(s.begin(), s.end());
	const size_t i = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(s.size()))) - 1;
	return s[std::min(i, s.size() - 1)];
}

void register_all()
{
	using benchmark::RegisterBenchmark;
	using Create = std::pair<const char *, int (*)()>;
	for (auto [name, op] : {Create{"create/kvor", kb::kvor_create},
	                        Create{"create/floor", kb::floor_create}})
		RegisterBenchmark(name, bm_create, op)
			->UseManualTime()->Iterations(1)->Repetitions(create_batches)
			->ReportAggregatesOnly()->Unit(benchmark::kMicrosecond);
	RegisterBenchmark("check/kvor", bm_check, kb::kvor_check, KVOR_ERR_ALREADY_RUNNING)
		->Repetitions(check_repetitions)->MinTime(0.2)->ReportAggregatesOnly()
		->Unit(benchmark::kMicrosecond);
	RegisterBenchmark("check/floor", bm_check, kb::floor_check, victims->helper())
		->Repetitions(check_repetitions)->MinTime(0.2)->ReportAggregatesOnly()
		->Unit(benchmark::kMicrosecond);
	for (auto [name, library] : {std::pair<const char *, bool>{"stop/kvor", true},
	                             std::pair<const char *, bool>{"stop/floor", false}})
		RegisterBenchmark(name, bm_stop, library)
			->UseManualTime()->Iterations(1)->Repetitions(stop_runs)
			->ComputeStatistics("p99", p99)->ReportAggregatesOnly()
			->Unit(benchmark::kMicrosecond);
	RegisterBenchmark("detach/pair", bm_detach)
		->UseManualTime()->Iterations(1)->Repetitions(detach_pairs)
		->ReportAggregatesOnly()->Unit(benchmark::kMicrosecond);
	using Translate = std::pair<const char *, const char *(*)()>;
	for (auto [name, op] : {Translate{"translate/kvor", kb::kvor_translate_all},
	                        Translate{"translate/floor", kb::floor_translate_all}})
		RegisterBenchmark(name, bm_translate, op)
			->Repetitions(check_repetitions)->MinTime(0.2)->ReportAggregatesOnly();
}

// Keeps the median (and p99) of every benchmark for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
	using ConsoleReporter::ConsoleReporter;

	struct Figures {
		double median_ns = NAN;
		double p99_ns = NAN;
		std::map<std::string, double> counters;
	};

	void ReportRuns(const std::vector<Run> &runs) override
	{
		for (const Run &r : runs) {
			if (r.error_occurred) {
				failed_ = true;
				continue;
			}
			if (r.run_type != Run::RT_Aggregate)
				continue;
			Figures &f = figures_[r.run_name.function_name];
			const double ns =
				r.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
			if (r.aggregate_name == "median") {
				f.median_ns = ns;
				for (const auto &[key, counter] : r.counters)
					f.counters[key] = counter.value;
			} else if (r.aggregate_name == "p99") {
				f.p99_ns = ns;
			}
		}
		ConsoleReporter::ReportRuns(runs);
	}

	const Figures &operator[](const std::string &name) { return figures_[name]; }
	bool failed() const { return failed_; }

private:
	std::map<std::string, Figures> figures_;
	bool failed_ = false;
};

std::string duration(double ns)
{
	char text[32];
	if (std::isnan(ns))
		return "failed";
	if (ns >= 1e6)
		std::snprintf(text, sizeof text, "%.3f ms", ns / 1e6);
	else if (ns >= 1e3)
		std::snprintf(text, sizeof text, "%.2f us", ns / 1e3);
	else
		std::snprintf(text, sizeof text, "%.1f ns", ns);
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

void print_summary(SummaryReporter &rep)
{
	print_machine();
	row("operation", "kvor", "floor", "kvor/floor", "goal");
	std::printf("|%s|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(12, '-').c_str(),
	            std::string(12, '-').c_str(), std::string(12, '-').c_str(),
	            std::string(18, '-').c_str());
	const auto ratio_row = [&](const char *op, const char *key, const char *goal) {
		const double a = rep[std::string(key) + "/kvor"].median_ns;
		const double b = rep[std::string(key) + "/floor"].median_ns;
		row(op, duration(a), duration(b), figure("%.2fx", a / b), goal);
	};
	ratio_row("PID-file creation", "create", "<= 1.15x");
	ratio_row("running-instance check (-993)", "check", "<= 1.25x");
	const auto &sk = rep["stop/kvor"];
	const auto &sf = rep["stop/floor"];
	row("stop a live process, median", duration(sk.median_ns), duration(sf.median_ns),
	    "+" + duration(sk.median_ns - sf.median_ns), "<= +1.1 ms");
	row("stop a live process, p99", duration(sk.p99_ns), duration(sf.p99_ns),
	    "+" + duration(sk.p99_ns - sf.p99_ns), "<= +2.5 ms");
	const auto &d = rep["detach/pair"];
	const auto counter = [&](const char *key) {
		const auto it = d.counters.find(key);
		return it == d.counters.end() ? NAN : it->second;
	};
	row("detach until the child runs", duration(d.median_ns), duration(counter("floor_us") * 1e3),
	    figure("%.3fx", counter("ratio")), "<= 1.05x");
	ratio_row("translate 29 codes", "translate", "-");
	std::printf("\nCreation: median over %d batches of %d, each batch in a fresh child.\n"
	            "Stop: %d victims each, floor = pidfd_open, SIGKILL, poll.\n"
	            "Detach: the median of %d pair ratios (alternate order), not the ratio of "
	            "medians; floor = daemon(0, 0).\n",
	            create_batches, create_batch, stop_runs, detach_pairs);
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

} // namespace

int main(int argc, char **argv)
{
	if (std::getenv("KVOR_SANDBOX") == nullptr) {
		std::fprintf(stderr, "kvor_bench writes PID files under /var/run: run it in the sandbox,\n"
		                     "  cmake --build --preset bench   (or tests/sandbox/kvor-sandbox %s)\n",
		             argv[0]);
		return 2;
	}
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
	const bool heap_ok = print_heap();
	kb::store_name(kb::create_name); // the at-exit removal then finds its own file
	std::fflush(nullptr);
	return reporter.failed() || !heap_ok ? 1 : 0;
}
