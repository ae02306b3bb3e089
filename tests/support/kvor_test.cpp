// SPDX-License-Identifier: MIT
#include "kvor_test.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <sstream>
#include <thread>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kt {

// Gives the tests their file set-up, a pipe wrapper, children forked into chosen states, /proc
// queries about them and a timer that interrupts system calls. The run_child helpers flush stdio,
// fork, run a callback in the child and collect its status through reap; the forms with a Report
// add a Pipe that carries its text back for parse. read_file turns a failed open into text in
// angle brackets, which alive relies on to notice a process that has vanished.
std::string read_file(const std::string &path)
{
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return "<cannot open " + path + ": " + std::strerror(errno) + ">";
	std::string text;
	char buf[4096];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0)
		text.append(buf, static_cast<size_t>(n));
	close(fd);
	return text;
}

// mode counts only when the file is created, and the umask trims it; an existing file keeps its
// own. A failed assertion leaves this function but not its caller.
void write_file(const std::string &path, const std::string &contents, mode_t mode)
{
	const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
	ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
	ASSERT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
	close(fd);
}

// lstat does not follow links, so a dangling symlink counts as existing.
bool exists(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

void make_dirs(const std::string &path, mode_t mode)
{
	// For /a/b the search from position 2 gives /a, then finds no further slash, so the whole path
	// is made and the loop ends. Existing prefixes are accepted and keep their mode.
	for (size_t pos = 1; pos != std::string::npos;) {
		pos = path.find('/', pos + 1);
		const std::string prefix = path.substr(0, pos);
		if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST)
			FAIL() << "mkdir " << prefix << ": " << std::strerror(errno);
	}
}

int file_mode(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

void make_run_dir(uid_t owner, gid_t group, mode_t mode)
{
	make_dirs(svcd_dir);
	unlink(svcd_pid.c_str());
	ASSERT_EQ(chown(svcd_dir.c_str(), owner, group), 0) << std::strerror(errno);
	// Set explicitly because make_dirs leaves an existing directory's mode alone and the umask
	// trims a new one's.
	ASSERT_EQ(chmod(svcd_dir.c_str(), mode), 0) << std::strerror(errno);
}

bool write_pid_file(pid_t pid, uid_t owner, mode_t mode)
{
	write_file(svcd_pid, std::to_string(pid) + "\n");
	// owner serves as the group id too. chmod comes last, since chown can clear set-id bits.
	return chown(svcd_pid.c_str(), owner, owner) == 0 && chmod(svcd_pid.c_str(), mode) == 0;
}

// Follows the shell's convention: death by SIGKILL (9) gives 137. A status that is neither an exit
// nor a signal gives -1.
int exit_code(int status)
{
	if (WIFEXITED(status))
		return WEXITSTATUS(status);
	if (WIFSIGNALED(status))
		return 128 + WTERMSIG(status);
	return -1;
}

Pipe::Pipe()
{
	if (pipe2(fds_, O_CLOEXEC) != 0)
		ADD_FAILURE() << "pipe: " << std::strerror(errno);
}

Pipe::~Pipe()
{
	close_read();
	close_write();
}

void Pipe::close_read()
{
	if (fds_[0] >= 0)
		close(fds_[0]);
	fds_[0] = -1;
}

void Pipe::close_write()
{
	if (fds_[1] >= 0)
		close(fds_[1]);
	fds_[1] = -1;
}

// A pipe may take only part of a long text, hence the loop. An error other than EINTR ends it
// without a report, and the reader sees a shorter text.
void Pipe::send(const std::string &text) const
{
	size_t done = 0;
	while (done < text.size()) {
		const ssize_t n = write(fds_[1], text.data() + done, text.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		done += static_cast<size_t>(n);
	}
}

std::string Pipe::receive_all(int timeout_ms)
{
	// The caller's own write end has to go first, or the pipe would never reach end of file.
	close_write();
	std::string text;
	char buf[4096];
	for (;;) {
		pollfd p{fds_[0], POLLIN, 0};
		// The timeout bounds each wait for data, not the whole call; when it passes, the text
		// received so far is returned.
		const int r = poll(&p, 1, timeout_ms);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			break;
		const ssize_t n = read(fds_[0], buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		text.append(buf, static_cast<size_t>(n));
	}
	return text;
}

// With Reaper::init the sleeper is a grandchild whose parent exits at once, so the test is not its
// parent and cannot wait for it. fork() told the test only the middle process's pid, so the
// sleeper sends its own through the pipe, once setup has succeeded. An empty text therefore means
// failure and gives -1.
pid_t spawn_sleeper(Reaper reaper, const std::function<bool()> &setup)
{
	Pipe ready;
	std::fflush(nullptr);
	const pid_t first = fork();
	if (first == 0) {
		ready.close_read();
		if (reaper == Reaper::init) {
			const pid_t sleeper = fork();
			if (sleeper != 0)
				_exit(sleeper < 0 ? 1 : 0);
		}
		// A session of its own keeps signals meant for the test's process group or terminal away
		// from the sleeper.
		setsid();
		if (setup && !setup())
			_exit(1);
		ready.send(std::to_string(getpid()));
		ready.close_write(); // the test reads until every writer is gone
		for (;;)
			pause();
	}
	if (first < 0)
		return -1;
	if (reaper == Reaper::init)
		reap(first);
	const std::string text = ready.receive_all();
	if (!text.empty())
		return static_cast<pid_t>(std::stol(text));
	if (reaper == Reaper::test)
		reap(first);
	return -1;
}

// Makes a process whose main thread has exited while a second one lives on: /proc shows it as Z,
// yet it still runs and cannot be reaped. The wait for that state ends after 10000 sleeps of a
// millisecond, and the pid is returned either way.
pid_t spawn_headless()
{
	std::fflush(nullptr);
	const pid_t pid = fork();
	if (pid == 0) {
		setpgid(0, 0);
		std::thread([] {
			for (;;)
				pause();
		}).detach();
		// The thread's own exit, not pthread_exit(): that would unwind
		// into gtest, which catches the unwinding.
		syscall(SYS_exit, 0);
	}
	for (int i = 0; i < 10000 && state_of(pid) != 'Z'; ++i)
		usleep(1000);
	return pid;
}

pid_t spawn_zombie(const std::function<void()> &setup)
{
	std::fflush(nullptr);
	const pid_t pid = fork();
	if (pid == 0) {
		if (setup)
			setup();
		_exit(0);
	}
	siginfo_t info;
	// WNOWAIT leaves the child unreaped: the wait only makes sure that it has exited, so it is
	// already a zombie on return.
	while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
	}
	return pid;
}

char state_of(pid_t pid)
{
	const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
	// The command name may itself contain spaces and parentheses, so the last one counts: in "12
	// (a) b) S 1" the state S stands two places after it.
	const size_t close = stat.rfind(')');
	return close == std::string::npos || close + 2 >= stat.size() ? '\0' : stat[close + 2];
}

bool next_pid_is(pid_t pid)
{
	std::ofstream last("/proc/sys/kernel/ns_last_pid");
	// The kernel continues from the last pid, so writing 41 gives the next fork 42, provided that
	// number is free and nothing else forks first.
	last << pid - 1;
	// Closing flushes the buffered number, so a refused write shows in good().
	last.close();
	return last.good();
}

std::string Ending::what() const
{
	if (hung)
		return "hung: still running at the bound";
	if (signal != 0)
		return "crashed with signal " + std::to_string(signal);
	if (code != 0)
		return "check " + std::to_string(code) + " failed in the child";
	return "";
}

Ending run_child(const std::function<int()> &body, int timeout_ms)
{
	// Text still buffered at the fork would be written twice if the child left through exit().
	std::fflush(nullptr);
	const pid_t pid = fork();
	if (pid == 0)
		_exit(body());
	const int status = reap(pid, timeout_ms);
	Ending ending;
	// reap gives -1 when the bound passes; the child is then killed and collected so that it does
	// not linger.
	if (status == -1) {
		kill(pid, SIGKILL);
		reap(pid);
		ending.hung = true;
	} else if (WIFSIGNALED(status)) {
		ending.signal = WTERMSIG(status);
	} else {
		ending.code = WEXITSTATUS(status);
	}
	return ending;
}

Fields parse(const std::string &text)
{
	Fields fields;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);) {
		// Only the first = separates, so a=b=c gives a the value b=c. Lines without one are
		// dropped.
		const size_t eq = line.find('=');
		if (eq != std::string::npos)
			fields[line.substr(0, eq)] = line.substr(eq + 1);
	}
	return fields;
}

std::string one_line(const std::string &text)
{
	std::string line;
	for (const char c : text)
		line += c == '\n' ? std::string("\\n") : std::string(1, c);
	return line;
}

Fields run_child(const std::function<void(Report &)> &body, int timeout_ms)
{
	return run_child(body, Leave::at_once, timeout_ms);
}

Fields run_child(const std::function<void(Report &)> &body, Leave leave, int timeout_ms)
{
	Pipe pipe;
	const Ending ending = run_child(
		[&]() -> int {
			pipe.close_read();
			Report report;
			body(report);
			pipe.send(report.text());
			// std::exit runs atexit handlers and static destructors, which the plain return skips
			// because it ends in _exit.
			if (leave == Leave::through_exit) {
				pipe.close_write();
				std::exit(0);
			}
			return 0;
		},
		timeout_ms);
	pipe.close_write();
	// The report is read after the child has ended, so it has to fit in the pipe's buffer.
	Fields fields = parse(pipe.receive_all(timeout_ms));
	fields["exit"] = ending.hung ? "hung" : std::to_string(ending.exit_code());
	return fields;
}

// Polls with a millisecond's sleep between tries, so the bound is approximate. -1 stands both for
// a bound that passed and for a waitpid error, such as a pid that is no child of the caller.
int reap(pid_t pid, int timeout_ms)
{
	for (int waited = 0; waited <= timeout_ms; ++waited) {
		int status;
		const pid_t r = waitpid(pid, &status, WNOHANG);
		if (r == pid)
			return status;
		if (r < 0 && errno != EINTR)
			return -1;
		usleep(1000);
	}
	return -1;
}

// A zombie whose threads have all exited is dead, as the library now counts
// it: a stop returns once its process has exited, before anyone reaps it.
bool alive(pid_t pid)
{
	// Signal 0 only asks whether the process exists; EPERM means that it does but belongs to
	// someone else.
	if (kill(pid, 0) != 0 && errno != EPERM)
		return false;
	const std::string proc = "/proc/" + std::to_string(pid);
	const std::string stat = read_file(proc + "/stat");
	const size_t paren = stat.rfind(')');
	if (paren == std::string::npos) // reaped meanwhile, or no /proc
		return kill(pid, 0) == 0 || errno == EPERM;
	if (stat.compare(paren, 3, ") X") == 0) // being reaped
		return false;
	if (stat.compare(paren, 3, ") Z") != 0)
		return true;
	const std::string status = read_file(proc + "/status");
	if (status.rfind("<cannot open", 0) == 0) // reaped meanwhile
		return kill(pid, 0) == 0 || errno == EPERM;
	// The exited main thread is still counted, so a plain zombie shows 1 and one from
	// spawn_headless shows 2, which is alive.
	return status.find("\nThreads:\t1\n") == std::string::npos;
}

int open_fds()
{
	DIR *d = opendir("/proc/self/fd");
	if (d == nullptr)
		return -1;
	int n = 0;
	while (const dirent *e = readdir(d))
		if (e->d_name[0] != '.')
			++n;
	closedir(d);
	return n - 1; // the directory stream's own descriptor
}

std::string ids_now()
{
	uid_t ru, eu, su;
	gid_t rg, eg, sg;
	getresuid(&ru, &eu, &su);
	getresgid(&rg, &eg, &sg);
	std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
	groups.resize(static_cast<size_t>(std::max(getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
	// Sorted so that two results can be compared as text, whatever order the groups were set in.
	std::sort(groups.begin(), groups.end());
	std::string text = "uid=" + std::to_string(ru) + "/" + std::to_string(eu) + "/" + std::to_string(su) +
	                   " gid=" + std::to_string(rg) + "/" + std::to_string(eg) + "/" + std::to_string(sg) +
	                   " groups=";
	for (size_t i = 0; i < groups.size(); ++i)
		text += (i == 0 ? "" : ",") + std::to_string(groups[i]);
	return text;
}

// The user ids go last, because giving up root first would take away the right to set the groups.
// A failure midway leaves the earlier steps in force.
bool become(uid_t ruid, uid_t euid, uid_t suid, gid_t gid, const std::vector<gid_t> &groups)
{
	return setgroups(groups.size(), groups.data()) == 0 && setresgid(gid, gid, gid) == 0 &&
	       setresuid(ruid, euid, suid) == 0;
}

Orphan::Orphan(const std::function<bool()> &setup) : pid_(spawn_sleeper(Reaper::init, setup)) {}

Orphan::~Orphan()
{
	// There is no wait, since the orphan is not the test's child. The check keeps the -1 of a
	// failed spawn from reaching kill(), where it would mean every process.
	if (pid_ > 0)
		kill(pid_, SIGKILL);
}

void let_every_user_log() { chmod("/dev/log", 0666); }

namespace {

// Shared with forks: a detached child reads what its caller's process took.
volatile sig_atomic_t *storm_hits;
// One slot serves the whole process, so a storm has to stop before the next starts, or the storm's
// own handler would be saved here.
struct sigaction before_storm;

void count_storm_hit(int) { *storm_hits = *storm_hits + 1; }

} // namespace

long storm_interval_us()
{
	constexpr int samples = 200;
	struct sigaction ignore {};
	struct sigaction previous {};
	ignore.sa_handler = [](int) {};
	sigaction(SIGALRM, &ignore, &previous);
	const auto start = std::chrono::steady_clock::now();
	for (int i = 0; i < samples; ++i)
		raise(SIGALRM);
	const auto each = std::chrono::duration_cast<std::chrono::microseconds>(
		(std::chrono::steady_clock::now() - start) / samples);
	sigaction(SIGALRM, &previous, nullptr);
	// Four times the mean cost of one signal leaves the interrupted code time to advance between
	// ticks: 12 microseconds each give 48, while 2 give the floor of 20.
	return std::max<long>(20, 4 * static_cast<long>(each.count()));
}

SignalStorm::SignalStorm(long interval_us)
{
	if (storm_hits == nullptr)
		storm_hits = static_cast<volatile sig_atomic_t *>(
			mmap(nullptr, sizeof *storm_hits, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
	*storm_hits = 0;
	// The flags stay zero, without SA_RESTART, so a blocking call hit by a tick can return EINTR.
	struct sigaction a {};
	a.sa_handler = count_storm_hit;
	sigemptyset(&a.sa_mask);
	sigaction(SIGALRM, &a, &before_storm);
	// interval_us goes into the microseconds field alone, so it must stay below 1000000; zero
	// would leave the timer off.
	const itimerval every{{0, interval_us}, {0, interval_us}};
	setitimer(ITIMER_REAL, &every, nullptr);
	on_ = true;
}

int SignalStorm::hits() const { return *storm_hits; }

int SignalStorm::stop()
{
	if (on_) {
		const itimerval off{};
		// The timer stops before the old action returns, as a later tick could meet SIGALRM's
		// default, which ends the process.
		setitimer(ITIMER_REAL, &off, nullptr);
		sigaction(SIGALRM, &before_storm, nullptr);
		on_ = false;
	}
	return *storm_hits;
}

} // namespace kt
