/*
 * Runs a snapshot, full backup and incremental backup from end to end on an in-process kernel
 * model, and checks the resulting images against block hashes taken straight from the model disk.
 * Writer tasks keep changing the disk during the backups and are paused only while a snapshot is
 * started and its expected hashes are captured. Content mismatches are kept as text, so the later
 * steps still run, while an AgentError ends the sequence. Both routes lead to one verdict, which
 * sets the report, the output and the exit status.
 */
#include "model_home.h"

#include "checksum.h"
#include "daemon.h"
#include "errors.h"
#include "fsutil.h"
#include "image.h"
#include "model_channel.h"
#include "model_machine.h"
#include "progress.h"

#include <cerrno>
#include <iostream>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace zsn::agent {

namespace {

// The format must take exactly one double; snprintf cuts the result at 63 characters.
std::string fmt(const char *f, double v)
{
	char b[64];
	std::snprintf(b, sizeof(b), f, v);
	return b;
}

// The first block of `image` whose contents differ from `want`, or "" when
// every block matches.
std::string compare_image(const std::string &image, const std::vector<uint64_t> &want, uint32_t block)
{
	Fd fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
	if (!fd)
		return "cannot open " + image + ": " + std::strerror(errno);
	// Blocks are hashed within one buffer, so its size has to be a multiple of the block size:
	// with 4096-byte blocks, one read holds 1024 of them.
	std::vector<uint8_t> buf(4u << 20);
	uint64_t blk = 0;
	for (uint64_t off = 0;; off += buf.size()) {
		size_t got = 0;
		if (pread_all(fd.get(), buf.data(), buf.size(), off, &got))
			return "cannot read " + image;
		if (!got)
			break;
		// blk counts on across reads, while i restarts with each buffer. A short tail is hashed at
		// its real length: if got is 10000 and block is 4096, the third hash covers 1808 bytes.
		for (size_t i = 0; i < got; i += block, blk++) {
			// Checked before want is indexed, so an image that is too long ends here and not in a
			// read past the vector.
			if (blk >= want.size())
				return "the image is longer than the device";
			if (block_hash64(buf.data() + i, std::min<size_t>(block, got - i)) != want[blk])
				return "block " + std::to_string(blk) + " (byte " + std::to_string(blk * block) +
				       ") differs from the snapshot-time contents";
		}
	}
	// Reaching the end of the file early leaves blk below the expected count, even though every
	// block read so far matched.
	if (blk != want.size())
		return "the image is shorter than the device (" + std::to_string(blk) + " of " +
		       std::to_string(want.size()) + " blocks)";
	return "";
}

// Compares position by position over the shorter list; blocks beyond it are not counted.
uint64_t differing(const std::vector<uint64_t> &a, const std::vector<uint64_t> &b)
{
	uint64_t n = 0;
	for (size_t i = 0; i < a.size() && i < b.size(); i++)
		n += a[i] != b[i];
	return n;
}

} // namespace

// Returns 0 on a pass, 1 when a check fails, and the error's own exit code when an AgentError
// stopped the run.
int run_demo(const DemoOptions &o, std::ostream &out)
{
	const double t0 = now_seconds();
	std::string work = o.keep_dir;
	bool temp = work.empty();
	if (temp) {
		const char *tmp = std::getenv("TMPDIR");
		std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zsnctl-demo-XXXXXX";
		// mkdtemp replaces the X characters in place, so it needs a writable array with its own
		// terminating zero.
		std::vector<char> b(tmpl.begin(), tmpl.end());
		b.push_back(0);
		if (!::mkdtemp(b.data()))
			fail_sys("cannot create a work directory", errno);
		work = b.data();
	} else {
		make_dirs(work);
	}
	work = absolute_path(work);
	// With JSON or quiet output the step lines and the progress bar are off, which leaves the
	// stream to the final JSON object or to nothing.
	const bool human = !o.json && !o.quiet;
	auto step = [&](const std::string &s) {
		if (human)
			out << "  " << fmt("%5.1fs  ", now_seconds() - t0) << s << std::endl;
	};
	// Shared because the callback holds a copy of the pointer while this function calls finish()
	// on the same bar after each backup.
	auto progress_bar = std::make_shared<ProgressBar>(human && ProgressBar::stderr_is_terminal());
	ProgressFn progress = [progress_bar](const Json &ev) {
		if (!ev.contains("done"))
			return;
		progress_bar->update(ProgressSample{(uint64_t)ev.value("done", (int64_t)0), (uint64_t)ev.value("total", (int64_t)0),
						    ev.at("elapsed").get<double>(), ev.value("phase", std::string())});
	};

	Json report = Json::object();
	std::string verdict;
	int status = 0;
	if (human)
		out << "zsnctl-model demo: zsndriver and its agent on the embedded kernel model\n";
	try {
		model::Kernel kernel;
		model::Machine m(kernel);
		// The driver goes before the disks it intercepts, however the demo ends.
		struct Unload {
			// Locals are destroyed in reverse order: the daemon first, then this guard, then the
			// machine. On a normal run unload() has already been called explicitly by then, so
			// this is a second call.
			model::Kernel &k;
			~Unload() { k.unload(); }
		} unload{kernel};
		const uint32_t blk = m.config().fs_block;
		step("model machine: 1 GiB disk sda; sda1 " + human_bytes(m.fs_bytes()) +
		     " with a mounted filesystem (4096-byte blocks), sda2 " +
		     human_bytes(m.raw_bytes()) + " raw; driver loaded");
		// Capped at the filesystem's size. The writers get the same figure as their region.
		uint64_t fill = std::min(o.fill_bytes, m.fs_bytes());
		m.fill(fill, 7);
		step("filled " + human_bytes(fill) + " of sda1");

		DaemonOptions dopts;
		dopts.state_dir = work + "/state";
		dopts.log = false;
		Daemon d(model::open_model_channel(kernel, "zsnctl"), dopts);
		step("daemon running in-process: driver " + d.version().value("driver", std::string()) +
		     ", blk_mq_submit_bio and __get_task_ioprio bound");

		model::WriterConfig wc;
		wc.writers = o.writers;
		wc.region_bytes = fill;
		wc.pause_us = 2000;
		m.start_writers(wc);
		// Lets the writers get under way, so that the first snapshot is taken of a disk in use.
		std::this_thread::sleep_for(std::chrono::milliseconds(300));
		step(plural((uint64_t)o.writers, "writer task") + " overwriting files on sda1 (and one writing raw to sda2)");

		// Snapshot 1. The writers are held for the instant, so the demo can
		// copy what the snapshot must show straight from the model disk.
		m.pause_writers();
		Json s1 = d.start("sda1", true, "");
		// Has to come between the snapshot and resume_writers(): a write let in earlier would
		// appear in the expected hashes but not in the snapshot.
		std::vector<uint64_t> want1 = m.capture(m.fs_device(), blk);
		m.resume_writers();
		int id1 = (int)s1.value("id", (int64_t)0);
		SessionRef ref1 = parse_session_ref(s1.value("name", std::string()));
		step("snapshot " + s1.value("snapshot_device", std::string()) + " of sda1 with change tracking; frozen " +
		     fmt("%.2f ms", s1.at("frozen_ms").get<double>()));

		BackupArgs a1;
		a1.device = "sda1";
		a1.image = work + "/sda1-full.img";
		a1.session = ref1;
		// The counter keeps running, so the difference of two readings gives the writes made while
		// the backup ran.
		uint64_t writes_before = m.writes();
		Json b1 = d.backup_full(a1, progress);
		progress_bar->finish();
		uint64_t writes_during = m.writes() - writes_before;
		step("full backup to " + base_of(a1.image) + ": " + human_bytes((uint64_t)b1.value("bytes", (int64_t)0)) + " at " +
		     fmt("%.1f MiB/s", b1.at("mib_per_s").get<double>()) + " while the writers made " +
		     plural(writes_during, "write"));
		// A mismatch is only remembered here; the incremental is still made and checked, and the
		// verdict is drawn at the end.
		std::string bad1 = compare_image(a1.image, want1, blk);
		step(bad1.empty() ? "full image equals the snapshot-time contents, block for block"
				  : "FULL IMAGE MISMATCH: " + bad1);
		Json st1 = d.stop(ref1);
		step("stopped zsn" + std::to_string(id1) + " (" + ref1.name + "): backing file held " +
		     human_bytes((uint64_t)st1.value("backing_bytes", (int64_t)0)) + ", " +
		     plural((uint64_t)st1.value("blocks_overwritten", (int64_t)0), "block") + " preserved");

		// Fractions of a second count: 1.5 becomes 1500 ms. These writes, made with no session
		// open, belong to what the incremental must pick up.
		std::this_thread::sleep_for(std::chrono::milliseconds((int)(o.run_seconds * 1000)));
		m.pause_writers();
		Json s2 = d.start("sda1", true, "");
		std::vector<uint64_t> want2 = m.capture(m.fs_device(), blk);
		m.resume_writers();
		SessionRef ref2 = parse_session_ref(s2.value("name", std::string()));
		// Counted from the two captures, independently of the change records, so it can be set
		// against what the incremental reports.
		uint64_t changed_blocks = differing(want1, want2);
		step("writers ran on; snapshot " + s2.value("snapshot_device", std::string()) + " (frozen " +
		     fmt("%.2f ms", s2.at("frozen_ms").get<double>()) + "): " + plural(changed_blocks, "block") +
		     " differ" + (changed_blocks == 1 ? "s" : "") + " from the first snapshot");

		BackupArgs a2;
		a2.device = "sda1";
		a2.image = work + "/sda1-incr.img";
		// The first image must still be in the work directory, since the incremental is built on
		// it.
		a2.base = a1.image;
		a2.session = ref2;
		Json b2 = d.backup_incremental(a2, progress);
		progress_bar->finish();
		step("incremental backup to " + base_of(a2.image) + " from " +
		     plural((uint64_t)b2.value("records", (int64_t)0), "change record") + ": " +
		     plural((uint64_t)b2.value("changed_ranges", (int64_t)0), "range") + ", " +
		     human_bytes((uint64_t)b2.value("changed_bytes", (int64_t)0)) + " copied at " +
		     fmt("%.1f MiB/s", b2.at("mib_per_s").get<double>()));
		std::string bad2 = compare_image(a2.image, want2, blk);
		step(bad2.empty() ? "incremental image equals the second snapshot-time contents, block for block"
				  : "INCREMENTAL IMAGE MISMATCH: " + bad2);
		Json st2 = d.stop(ref2);
		m.stop_writers();
		// Read before the daemon shuts down; the driver is unloaded only after the daemon has let
		// go of it.
		uint64_t fetched = d.records_fetched();
		d.shutdown();
		kernel.unload();

		std::string bad_meta;
		// Checks each image against its own saved metadata, a separate test from the block
		// comparison above. It needs only the files, so it can run with the driver gone. The first
		// failure is the one kept.
		for (const std::string &img : {a1.image, a2.image}) {
			std::string v = verify_image(img, load_image_meta(img));
			if (!v.empty() && bad_meta.empty())
				bad_meta = base_of(img) + ": " + v;
		}
		// Content mismatches outrank checksum failures. If writers were requested and no block
		// changed, the run fails too, since an incremental with nothing to copy shows nothing;
		// with zero writers an unchanged device is accepted.
		if (!bad1.empty())
			verdict = "full image: " + bad1;
		else if (!bad2.empty())
			verdict = "incremental image: " + bad2;
		else if (!bad_meta.empty())
			verdict = "checksum: " + bad_meta;
		else if (changed_blocks == 0 && o.writers > 0)
			verdict = "the writers changed nothing between the snapshots; the incremental proved nothing";

		report["full_mib_per_s"] = b1.at("mib_per_s");
		report["full_seconds"] = b1.at("seconds");
		report["full_bytes"] = b1.at("bytes");
		report["writes_during_full"] = writes_during;
		// Sums both sessions, whereas backing_bytes below covers the first one only.
		report["blocks_preserved"] = st1.value("blocks_overwritten", (int64_t)0) + st2.value("blocks_overwritten", (int64_t)0);
		report["backing_bytes"] = st1.at("backing_bytes");
		report["records_fetched"] = fetched;
		report["full_frozen_ms"] = s1.at("frozen_ms");
		report["incremental_frozen_ms"] = s2.at("frozen_ms");
		report["changed_blocks"] = changed_blocks;
		report["incremental_bytes"] = b2.at("changed_bytes");
		report["incremental_ranges"] = b2.at("changed_ranges");
		report["incremental_mib_per_s"] = b2.at("mib_per_s");
		report["full_checksum"] = b1.at("checksum");
		report["incremental_checksum"] = b2.at("checksum");
		if (human) {
			out << "\nreport\n";
			out << "  full backup            " << human_bytes((uint64_t)b1.value("bytes", (int64_t)0)) << " in "
			    << fmt("%.2f s", b1.at("seconds").get<double>()) << ", "
			    << fmt("%.1f MiB/s", b1.at("mib_per_s").get<double>()) << " with " << plural((uint64_t)o.writers, "writer")
			    << "\n";
			out << "  blocks preserved       " << report.value("blocks_preserved", (int64_t)0) << " (4 KiB, both sessions)\n";
			out << "  backing file           " << human_bytes((uint64_t)st1.value("backing_bytes", (int64_t)0))
			    << " at the end of the first session\n";
			out << "  change records         " << fetched << " fetched by the daemon\n";
			out << "  frozen                 " << fmt("%.2f ms", s1.at("frozen_ms").get<double>()) << " and "
			    << fmt("%.2f ms", s2.at("frozen_ms").get<double>()) << "\n";
			out << "  incremental            " << human_bytes((uint64_t)b2.value("changed_bytes", (int64_t)0)) << " in "
			    << plural((uint64_t)b2.value("changed_ranges", (int64_t)0), "range") << " ("
			    << plural(changed_blocks, "block") << " really changed)\n";
		}
	} catch (const AgentError &e) {
		verdict = e.what();
		// An error that carries the ok code would otherwise be returned as success, so it becomes
		// 1.
		status = e.exit() == Exit::ok ? 1 : (int)e.exit();
	}
	double total = now_seconds() - t0;
	report["seconds"] = total;
	if (temp) {
		// The error_code overload keeps a failed removal from throwing and hiding the demo's
		// result.
		std::error_code ec;
		std::filesystem::remove_all(work, ec);
	} else {
		report["kept"] = work;
	}
	if (verdict.empty()) {
		report["result"] = "PASS";
	} else {
		report["result"] = "FAIL";
		report["first_mismatch"] = verdict;
		// Failed checks arrive here with status still 0; an AgentError has set its own code, which
		// is kept.
		if (!status)
			status = 1;
	}
	report["ok"] = status == 0;
	if (status) {
		report["error"] = verdict.empty() ? std::string("the demo failed") : "the demo failed: " + verdict;
		report["exit"] = status;
	}
	if (o.json) {
		out << json_text(report, 2) << std::endl;
	} else if (o.quiet) {
		// Quiet mode prints nothing on success and sends a failure to stderr, not to the caller's
		// stream.
		if (status)
			std::cerr << "zsnctl: " << report.value("error", std::string()) << std::endl;
	} else {
		out << "  total time             " << fmt("%.1f s", total) << (temp ? "" : "; files kept in " + work) << "\n\n";
		out << (verdict.empty() ? "PASS" : "FAIL: " + verdict) << std::endl;
	}
	return status;
}

} // namespace zsn::agent
