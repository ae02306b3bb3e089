// SPDX-License-Identifier: MIT
#include "fuse_server.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/fuse.h>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kt {

namespace {

// Mounts a small FUSE file system and answers it from a forked child that speaks the kernel's
// protocol directly on the /dev/fuse descriptor. The constructor maps a shared counter page, opens
// the device, mounts and then forks; the child loops in serve_one, which reads a request, counts
// it and answers through reply. The parent follows the child's progress only through the two
// counters. Teardown ends the server first, then detaches the mount and unmaps the page.
constexpr size_t buffer_size = 1 << 17; // above FUSE_MIN_READ_BUFFER and the 4 KiB max_write

// Header and body go out in a single writev because the device takes each write as one whole
// reply, and unique pairs it with its request. error is a positive errno, negated here as the
// protocol wants.
void reply(int fd, const fuse_in_header &in, int error, const void *body = nullptr, size_t size = 0)
{
	fuse_out_header out{};
	out.len = static_cast<uint32_t>(sizeof out + size);
	out.error = -error;
	out.unique = in.unique;
	iovec parts[2] = {{&out, sizeof out}, {const_cast<void *>(body), size}};
	(void)!writev(fd, parts, size != 0 ? 2 : 1);
}

fuse_attr attributes(const FuseFiles &f, uint64_t ino)
{
	fuse_attr a{};
	a.ino = ino;
	// With is_file set, the root node is itself the regular file; otherwise the root is a
	// directory and node 2, which LOOKUP hands out, is the file.
	const bool root_dir = ino == FUSE_ROOT_ID && !f.is_file;
	a.mode = (root_dir ? S_IFDIR | 0755 : S_IFREG | f.mode);
	a.nlink = root_dir ? 2 : 1;
	a.uid = f.owner;
	a.gid = f.group;
	a.size = root_dir ? 0 : f.contents.size();
	a.blksize = 4096;
	return a;
}

// Counts and answers one request; false when the connection is gone.
bool serve_one(int fd, const FuseFiles &f, int *counts, char *buffer)
{
	const ssize_t n = read(fd, buffer, buffer_size);
	// These errors leave the connection usable: ENOENT, for one, means that the request was
	// interrupted before it could be read. Others, such as ENODEV after an unmount, end the
	// serving loop.
	if (n < 0)
		return errno == EINTR || errno == ENOENT || errno == EAGAIN;
	if (static_cast<size_t>(n) < sizeof(fuse_in_header))
		return false;
	fuse_in_header in;
	std::memcpy(&in, buffer, sizeof in);
	const char *body = buffer + sizeof in;
	const bool counted = in.opcode != FUSE_INIT && in.opcode != FUSE_FORGET && in.opcode != FUSE_BATCH_FORGET &&
	                     in.opcode != FUSE_RELEASE && in.opcode != FUSE_INTERRUPT;
	// Counting comes before the switch, so a request that is then withheld still shows in the
	// totals.
	if (counted)
		__atomic_add_fetch(&counts[0], 1, __ATOMIC_SEQ_CST);
	if (in.opcode == FUSE_OPEN || in.opcode == FUSE_READ)
		__atomic_add_fetch(&counts[1], 1, __ATOMIC_SEQ_CST);
	switch (in.opcode) {
	case FUSE_INIT: {
		fuse_init_in init{};
		// Copies no more than arrived, so fields a shorter request lacks stay zero.
		std::memcpy(&init, body, std::min(sizeof init, static_cast<size_t>(n) - sizeof in));
		fuse_init_out out{};
		out.major = FUSE_KERNEL_VERSION;
		out.minor = FUSE_KERNEL_MINOR_VERSION;
		out.max_readahead = init.max_readahead;
		out.max_write = 4096;
		// No lock flags: flock stays the kernel's own, as on a local file.
		reply(fd, in, 0, &out, sizeof out);
		return true;
	}
	case FUSE_FORGET:
	case FUSE_BATCH_FORGET:
	case FUSE_INTERRUPT:
		return true; // no reply is expected
	case FUSE_GETATTR: {
		if (f.withhold_attributes)
			return true;
		// The validity time stays zero, so the kernel does not keep the attributes and a later
		// stat asks the server again.
		fuse_attr_out out{};
		out.attr = attributes(f, in.nodeid);
		reply(fd, in, 0, &out, sizeof out);
		return true;
	}
	case FUSE_LOOKUP: {
		if (f.withhold_lookups)
			return true;
		if (f.is_file || std::strcmp(body, "svcd.pid") != 0) {
			reply(fd, in, ENOENT);
			return true;
		}
		fuse_entry_out out{};
		out.nodeid = 2;
		out.attr = attributes(f, 2);
		reply(fd, in, 0, &out, sizeof out);
		return true;
	}
	case FUSE_OPEN: {
		if (f.withhold_opens)
			return true;
		fuse_open_out out{};
		// Direct I/O bypasses the page cache, so each read reaches the server and its counter.
		out.open_flags = FOPEN_DIRECT_IO;
		reply(fd, in, 0, &out, sizeof out);
		return true;
	}
	case FUSE_READ: {
		fuse_read_in r;
		std::memcpy(&r, body, sizeof r);
		// An offset past the end is clamped, and the empty answer means end of file: with 5 bytes
		// of contents, offset 3 gives 2 bytes and offset 9 gives none.
		const size_t at = r.offset < f.contents.size() ? r.offset : f.contents.size();
		const size_t size = std::min<size_t>(r.size, f.contents.size() - at);
		reply(fd, in, 0, f.contents.data() + at, size);
		return true;
	}
	case FUSE_FLUSH:
	case FUSE_RELEASE:
	case FUSE_ACCESS:
		reply(fd, in, 0);
		return true;
	default:
		reply(fd, in, ENOSYS);
		return true;
	}
}

} // namespace

FuseMount::FuseMount(const std::string &target, const FuseFiles &files) : target_(target)
{
	void *page = mmap(nullptr, 2 * sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (page == MAP_FAILED) {
		why_ = std::string("mmap: ") + std::strerror(errno);
		return;
	}
	counts_ = static_cast<int *>(page);
	const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
	if (fd < 0) {
		why_ = std::string("no /dev/fuse in the sandbox (") + std::strerror(errno) + ")";
		return;
	}
	char options[256];
	// The file type in rootmode has to match the mount point: a regular file when is_file is set,
	// else a directory.
	snprintf(options, sizeof options, "fd=%d,rootmode=%o,user_id=0,group_id=0,allow_other%s", fd,
	         files.is_file ? S_IFREG | files.mode : S_IFDIR | 0755,
	         files.default_permissions ? ",default_permissions" : "");
	if (mount("kvortest", target.c_str(), "fuse", MS_NOSUID | MS_NODEV, options) != 0) {
		why_ = std::string("FUSE mount refused: ") + std::strerror(errno);
		close(fd);
		return;
	}
	mounted_ = true;
	std::fflush(nullptr);
	server_ = fork();
	if (server_ == 0) {
		// The kernel kills the server when the thread that forked it ends, so a crashed test
		// leaves none behind.
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		static char buffer[buffer_size];
		while (serve_one(fd, files, counts_, buffer)) {
		}
		_exit(0);
	}
	// The server's copy is the connection's only one: its end aborts it.
	close(fd);
}

int FuseMount::requests() const { return counts_ != nullptr ? __atomic_load_n(&counts_[0], __ATOMIC_SEQ_CST) : 0; }

int FuseMount::opens_or_reads() const
{
	return counts_ != nullptr ? __atomic_load_n(&counts_[1], __ATOMIC_SEQ_CST) : 0;
}

void FuseMount::abort()
{
	// Covers a mount that never came up and a second call: server_ is -1 then, and kill(-1) would
	// signal every process the caller may reach.
	if (server_ <= 0)
		return;
	kill(server_, SIGKILL);
	waitpid(server_, nullptr, 0);
	server_ = -1;
}

FuseMount::~FuseMount()
{
	// With the server gone first, nothing in the unmount can wait for a withheld answer.
	abort();
	if (mounted_)
		umount2(target_.c_str(), MNT_DETACH);
	if (counts_ != nullptr)
		munmap(counts_, 2 * sizeof(int));
}

} // namespace kt
