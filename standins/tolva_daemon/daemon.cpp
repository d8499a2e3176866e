// tolva_daemon (stand-in): the scanning daemon's place in development and
// tests. It publishes the discovery segment, drains the event-log queue,
// serves GSET, HOP, QUAR and CHADD over a local stream socket, checks every
// request strictly against the framing and logs each one (with the facts of a
// passed descriptor) as a JSON line. Fault modes come from a control file that
// is re-read whenever it changes, so a test can switch them while it runs.
//
// It owns its segment, queue and socket and removes them when it ends. It
// never sends descriptors, reads and writes received files only with
// pread/pwrite/ftruncate (they share the sender's file offset), and shares no
// code with the library's daemon client: the two check each other.
#include "json.h"
#include "sha256.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// ---------------------------------------------------------------- options

struct Options {
    // Holds a path, or with abstract the name without its leading NUL. parse_args limits it to 100
    // bytes, which leaves room in sun_path for the extra NUL.
    std::string socket_path = "/var/opt/vemora/tolva/lib/tolva_daemon.sock";
    bool abstract = false;
    std::string settings_dir = "/etc/opt/vemora/tolva/standin";
    std::string control_file;
    std::string request_log;
    std::string event_log;
    std::string ready_file;
    std::string quar_fixture;
    // The file whose identity ftok turns into the keys of the segment and the queue. A client
    // finds them when it derives its keys from the same file.
    std::string key_path = "/proc/self/exe";
    std::string language = "en";
    bool no_segment = false;
    // The full record takes 512 bytes. A smaller segment receives just the front of it, and a
    // larger one is zero beyond it.
    size_t segment_size = 512;
    uint32_t segment_version = 0x0004050B;
    bool segment_empty_name = false;
    // Non-zero makes segment_create take this effective user id while it creates the segment, so
    // the segment belongs to that user.
    long segment_uid = 0;
    long segment_delay_ms = 0;
    bool no_queue = false;
    long queue_bytes = 0;   // > 0: shrink the queue to this and never drain it
    bool instant = false;
    bool whole = false;     // with instant: a HOP reads every byte of the object
    bool dumpcfg = false;
    std::string config_file = "/etc/opt/vemora/tolva/tolva.cfg";
};

Options opt;

// Set in the code word when a descriptor travels with the request: code 5 with a descriptor
// arrives as 0x100005.
constexpr uint32_t kFdBit = 0x100000;
constexpr uint32_t kMaxRequest = 16u << 20;
constexpr size_t kMaxContent = 64u << 20;       // content kept for the verdict
constexpr size_t kInstantContent = 64u << 10;   // instant mode looks no further

// The format must take one %s. Callers with nothing to insert end it in %s and leave arg empty.
// _exit skips cleanup, so the segment, queue or socket made so far stays behind until the next
// start replaces it.
void die(const char* fmt, const char* arg = "")
{
    fprintf(stderr, "tolva_daemon: ");
    fprintf(stderr, fmt, arg);
    fprintf(stderr, "\n");
    _exit(1);
}

// ---------------------------------------------------------------- wire words

uint32_t get32(const std::string& b, size_t off)
{
    // Bytes beyond the end read as 0, so callers may look at the words of a message that was cut
    // short without testing its length first.
    unsigned char p[4] = {};
    if (off + 4 <= b.size()) memcpy(p, b.data() + off, 4);
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t get64(const std::string& b, size_t off)
{
    return uint64_t(get32(b, off)) | uint64_t(get32(b, off + 4)) << 32;
}

// Writes little-endian and grows the string when needed, so the same call appends at the end or
// patches a word in place. 0x01020304 becomes the bytes 04 03 02 01.
void put32(std::string& b, size_t off, uint32_t v)
{
    if (b.size() < off + 4) b.resize(off + 4, '\0');
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<char>(v >> (8 * i));
}

void put64(std::string& b, size_t off, uint64_t v)
{
    put32(b, off, static_cast<uint32_t>(v));
    put32(b, off + 4, static_cast<uint32_t>(v >> 32));
}

// Writing at the current size appends. Answers start with add32(a, 0) as a place for the length,
// which put32 fills in once the size is known.
void add32(std::string& b, uint32_t v) { put32(b, b.size(), v); }
void add64(std::string& b, uint64_t v) { put64(b, b.size(), v); }
void addstr(std::string& b, std::string_view s) { b.append(s); b += '\0'; }

// ---------------------------------------------------------------- logs

std::mutex log_mu;
int request_log_fd = -1;
int event_log_fd = -1;

// Takes a copy of the line so that the newline can go out with it. The lock is held over the whole
// loop, because a partial write would otherwise let another thread's line in between.
void log_line(int fd, std::string line)
{
    if (fd < 0) return;
    line += '\n';
    std::lock_guard<std::mutex> g(log_mu);
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// An empty path means the log is off; the -1 returned for it is what log_line tests.
int open_log(const std::string& path)
{
    if (path.empty()) return -1;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) die("cannot open log %s", path.c_str());
    return fd;
}

double now_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void sleep_ms(long ms)
{
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// ---------------------------------------------------------------- control file

enum FaultOn : unsigned { ON_GSET = 1, ON_HOP = 2, ON_QUAR = 4, ON_OTHER = 8, ON_ALL = 15 };

// One reading of the control file. It is shared as const and replaced as a whole, so a request
// that fetched it sees the same settings from start to end. The defaults inject no fault.
struct Control {
    long delay_ms = 0;
    // Applies to HOP alone and falls between reading the object and rewriting it, while delay_ms
    // holds back the finished answer.
    long late_ms = 0;
    long dribble_ms = 0;
    // Number of answer bytes to send before closing. 0 closes without sending one, and a negative
    // value switches the mode off.
    long close_after = -1;
    bool close_now = false;
    bool never = false;
    bool short_hop = false;
    bool bad_scanlog = false;
    bool huge_answer = false;
    bool stop_reading = false;
    std::optional<std::string> error;
    std::optional<std::string> quar_fail;
    unsigned fault_on = ON_ALL;
    // The five words that follow the 12-byte header of a GSET answer; the text of the settings
    // file comes after them.
    uint32_t gset_words[5] = {1, 0, 0, 0, 0};
    uint32_t istag = 0;
    std::string language;   // empty: keep what the daemon started with
    std::string keep_dir;   // non-empty: each HOP object's bytes are copied there
    std::map<uint32_t, std::string> canned;   // request code -> answer bytes, sent as they stand
};

// Guards the current settings and the inode, size and time they were read at. The four must change
// together, or a changed file could pass for one already read.
std::mutex control_mu;
std::shared_ptr<const Control> control_now = std::make_shared<Control>();
struct timespec control_mtime = {};
ino_t control_ino = 0;
// -1 means that no file is loaded. No real size equals it, so the first successful stat leads to a
// read.
off_t control_size = -1;

// Base 0 accepts decimal, 0x hexadecimal and leading-zero octal, so 010 is 8. Text that is no
// number gives 0.
long parse_long(const std::string& v) { return strtol(v.c_str(), nullptr, 0); }

// Starts from the defaults each time, so a key removed from the file returns to its default value.
// Lines are key=value; a blank line or one starting with # is skipped.
std::shared_ptr<Control> control_parse(const std::string& text)
{
    auto c = std::make_shared<Control>();
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t a = line.find_first_not_of(" \t");
        if (a == std::string::npos || line[a] == '#') continue;
        size_t eq = line.find('=');
        std::string key = line.substr(a, eq == std::string::npos ? std::string::npos : eq - a);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
        // A key without '=' counts as 1, so the bare word "never" switches that mode on.
        std::string val = eq == std::string::npos ? "1" : line.substr(eq + 1);
        // These two texts are sent to the client as written, so their blanks are kept; other
        // values are trimmed.
        if (key != "error" && key != "quar_fail") {
            size_t s = val.find_first_not_of(" \t");
            val = s == std::string::npos ? "" : val.substr(s);
            while (!val.empty() && (val.back() == ' ' || val.back() == '\t')) val.pop_back();
        }
        if (key == "delay_ms") c->delay_ms = parse_long(val);
        else if (key == "late_ms") c->late_ms = parse_long(val);
        else if (key == "dribble_ms") c->dribble_ms = parse_long(val);
        else if (key == "close_after") c->close_after = parse_long(val);
        else if (key == "close") c->close_now = parse_long(val) != 0;
        else if (key == "never") c->never = parse_long(val) != 0;
        else if (key == "short_hop") c->short_hop = parse_long(val) != 0;
        else if (key == "bad_scanlog") c->bad_scanlog = parse_long(val) != 0;
        else if (key == "huge_answer") c->huge_answer = parse_long(val) != 0;
        else if (key == "stop_reading") c->stop_reading = parse_long(val) != 0;
        else if (key == "error") c->error = val;
        else if (key == "quar_fail") c->quar_fail = val;
        else if (key == "istag") c->istag = static_cast<uint32_t>(strtoul(val.c_str(), nullptr, 0));
        else if (key == "language") c->language = val;
        else if (key == "keep_dir") c->keep_dir = val;
        else if (key == "canned") {
            // canned=CODE:HEX answers every request of CODE with the bytes of HEX.
            size_t colon = val.find(':');
            // Takes two digits at a time and drops an odd last one: "7:0c000000" makes the four
            // bytes 0c 00 00 00 the answer to code 7. The bytes must include their own length
            // word, since nothing is added.
            std::string hex = colon == std::string::npos ? "" : val.substr(colon + 1), bytes;
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                bytes += static_cast<char>(strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
            c->canned[static_cast<uint32_t>(parse_long(val.substr(0, colon)))] = bytes;
        }
        else if (key == "gset_words") {
            const char* p = val.c_str();
            // Words left out keep their defaults: "1,2" sets the first two and leaves the other
            // three at 0.
            for (int i = 0; i < 5 && *p; ++i) {
                char* e;
                c->gset_words[i] = static_cast<uint32_t>(strtoul(p, &e, 0));
                p = *e == ',' ? e + 1 : e;
            }
        } else if (key == "fault_on") {
            // The list replaces the default of all commands: "gset,hop" gives 1 | 2 = 3. An
            // unknown word adds nothing, so a list of unknown words alone switches the faults off.
            c->fault_on = 0;
            size_t s = 0;
            while (s <= val.size()) {
                size_t e = val.find(',', s);
                if (e == std::string::npos) e = val.size();
                std::string w = val.substr(s, e - s);
                if (w == "gset") c->fault_on |= ON_GSET;
                else if (w == "hop") c->fault_on |= ON_HOP;
                else if (w == "quar") c->fault_on |= ON_QUAR;
                else if (w == "other") c->fault_on |= ON_OTHER;
                else if (w == "all") c->fault_on |= ON_ALL;
                s = e + 1;
            }
        } else
            fprintf(stderr, "tolva_daemon: unknown control key %s\n", key.c_str());
    }
    return c;
}

// Re-reads the control file when it changed (a stat per call otherwise).
std::shared_ptr<const Control> control_get()
{
    std::lock_guard<std::mutex> g(control_mu);
    if (opt.control_file.empty()) return control_now;
    struct stat st;
    if (stat(opt.control_file.c_str(), &st) != 0) {
        // The file has gone: return to the defaults once, and forget its size so that a new file
        // is read even if it looks the same.
        if (control_size != -1) {
            control_now = std::make_shared<Control>();
            control_size = -1;
            control_ino = 0;
        }
        return control_now;
    }
    // Comparing the inode catches a file replaced by rename, and the nanoseconds catch two quick
    // edits of equal length.
    if (st.st_ino == control_ino && st.st_size == control_size &&
        st.st_mtim.tv_sec == control_mtime.tv_sec && st.st_mtim.tv_nsec == control_mtime.tv_nsec)
        return control_now;
    int fd = open(opt.control_file.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened leaves the last good settings in force, and the next call tries
    // again because the recorded stat is unchanged.
    if (fd < 0) return control_now;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < (1u << 20)) text.append(buf, n);
    close(fd);
    control_now = control_parse(text);
    // These values come from the stat made before the read. If the file changed in between, the
    // next stat differs from them and the file is read again.
    control_ino = st.st_ino;
    control_size = st.st_size;
    control_mtime = st.st_mtim;
    return control_now;
}

// ---------------------------------------------------------------- discovery

key_t ipc_key(int id)
{
    // The segment uses id 50 and the queue id 51 with the same file, which gives the two their
    // separate keys.
    key_t k = ftok(opt.key_path.c_str(), id);
    if (k == -1) die("ftok of %s failed", opt.key_path.c_str());
    return k;
}

int shm_id = -1;
unsigned char* shm_rec = nullptr;
// Guards the attached segment, its id and the language last written, which housekeeping and the
// shutdown thread both reach.
std::mutex shm_mu;
std::string shm_language;

// Builds the record in local memory and then copies it in: socket name at 0, version at 256,
// process id at 260, language at 264, each number little-endian. The shared pointer is set last,
// so segment_set_language does nothing until the record is there.
void segment_create()
{
    key_t key = ipc_key(50);
    // Size 0 finds an existing segment whatever its size; without removing it the exclusive create
    // below would fail.
    int old = shmget(key, 0, 0);
    if (old >= 0) shmctl(old, IPC_RMID, nullptr);   // left by a daemon that was killed
    if (opt.segment_uid != 0 && seteuid(static_cast<uid_t>(opt.segment_uid)) != 0)
        die("cannot take user id for the segment%s");
    int id = shmget(key, opt.segment_size, IPC_CREAT | IPC_EXCL | 0644);
    // Kept because the seteuid that follows may change errno before the result of shmget is looked
    // at.
    int err = errno;
    if (opt.segment_uid != 0 && seteuid(0) != 0) die("cannot return to user id 0%s");
    if (id < 0) {
        errno = err;
        die("cannot create the discovery segment: %s", strerror(err));
    }
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) die("cannot attach the discovery segment: %s", strerror(errno));
    unsigned char rec[512] = {};
    // An abstract name is marked by a NUL in front. Cutting it at 254 bytes, or a path at 255,
    // leaves the last byte of the 256-byte field as the terminator.
    if (opt.abstract) {
        rec[0] = 0;
        memcpy(rec + 1, opt.socket_path.data(), std::min<size_t>(opt.socket_path.size(), 254));
    } else
        memcpy(rec, opt.socket_path.data(), std::min<size_t>(opt.socket_path.size(), 255));
    // With an abstract name this leaves nothing after the leading NUL; with a path just its first
    // character remains.
    if (opt.segment_empty_name) rec[1] = 0;
    for (int i = 0; i < 4; ++i) rec[256 + i] = static_cast<unsigned char>(opt.segment_version >> (8 * i));
    uint32_t pid = static_cast<uint32_t>(getpid());
    for (int i = 0; i < 4; ++i) rec[260 + i] = static_cast<unsigned char>(pid >> (8 * i));
    // The field runs from 264 to 511, which is 248 bytes; a copy of at most 247 leaves the
    // terminator in place.
    memcpy(rec + 264, opt.language.data(), std::min<size_t>(opt.language.size(), 247));
    // A segment size of 260 would hold the name and the version but neither the process id nor the
    // language.
    memcpy(p, rec, std::min(opt.segment_size, sizeof rec));
    std::lock_guard<std::mutex> g(shm_mu);
    shm_id = id;
    shm_rec = static_cast<unsigned char*>(p);
    shm_language = opt.language;
}

void segment_set_language(const std::string& lang)
{
    std::lock_guard<std::mutex> g(shm_mu);
    // Nothing to do before the segment exists, when the language is unchanged, or when a short
    // segment has no complete language field.
    if (!shm_rec || lang == shm_language || opt.segment_size < 512) return;
    // The field is cleared first so that a shorter code leaves no letters of the previous one
    // behind.
    memset(shm_rec + 264, 0, 248);
    memcpy(shm_rec + 264, lang.data(), std::min<size_t>(lang.size(), 247));
    shm_language = lang;
}

// ---------------------------------------------------------------- event log

int queue_id = -1;

// An old queue is removed rather than reused, so a run starts without messages from an earlier
// one. Mode 0666 lets programs of other users post to it.
void queue_create()
{
    key_t key = ipc_key(51);
    int old = msgget(key, 0);
    if (old >= 0) msgctl(old, IPC_RMID, nullptr);
    queue_id = msgget(key, IPC_CREAT | IPC_EXCL | 0666);
    if (queue_id < 0) die("cannot create the event-log queue: %s", strerror(errno));
    if (opt.queue_bytes > 0) {
        msqid_ds ds;
        if (msgctl(queue_id, IPC_STAT, &ds) != 0) die("cannot stat the event-log queue%s");
        // Lowers the limit on the bytes the queue may hold. As main starts no drain thread in this
        // mode, senders soon meet a full queue.
        ds.msg_qbytes = static_cast<msglen_t>(opt.queue_bytes);
        if (msgctl(queue_id, IPC_SET, &ds) != 0) die("cannot shrink the event-log queue: %s", strerror(errno));
    }
}

// UTF-16LE text at `off` of the record, as UTF-8; nullopt when unterminated.
std::optional<std::string> utf16_text(const std::string& rec, size_t off)
{
    std::string out;
    for (size_t i = off; i + 1 < rec.size(); i += 2) {
        // Units are put together from bytes, low byte first, so the offset need not be even.
        uint32_t u = uint8_t(rec[i]) | uint32_t(uint8_t(rec[i + 1])) << 8;
        if (u == 0) return out;
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < rec.size()) {
            uint32_t lo = uint8_t(rec[i + 2]) | uint32_t(uint8_t(rec[i + 3])) << 8;
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A half
                // without its partner becomes U+FFFD instead.
                u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                // Skips the second half of the pair, in addition to the two bytes the loop itself
                // advances.
                i += 2;
            } else
                u = 0xFFFD;
        } else if (u >= 0xD800 && u <= 0xDFFF)
            u = 0xFFFD;
        // Encodes by size, in one to four bytes: 0xE9 falls in the two-byte range and becomes C3
        // A9.
        if (u < 0x80) out += static_cast<char>(u);
        else if (u < 0x800) {
            out += static_cast<char>(0xC0 | (u >> 6));
            out += static_cast<char>(0x80 | (u & 0x3F));
        } else if (u < 0x10000) {
            out += static_cast<char>(0xE0 | (u >> 12));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (u & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (u >> 18));
            out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return std::nullopt;
}

// Runs on its own thread and writes one JSON line per message. A malformed record is logged too,
// with what is wrong listed under violations, so a test can examine it.
void queue_drain()
{
    struct {
        long mtype;
        char text[65536];
    } msg;
    for (;;) {
        // Type 0 takes the oldest message whatever its type, which is what lets the type check
        // below see a wrong one. MSG_NOERROR cuts an overlong message instead of leaving it at the
        // head of the queue.
        ssize_t n = msgrcv(queue_id, &msg, sizeof msg.text, 0, MSG_NOERROR);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;   // removed at shutdown
        }
        std::string rec(msg.text, static_cast<size_t>(n));
        std::string violations = "[";
        auto violation = [&](const std::string& v) {
            if (violations.size() > 1) violations += ',';
            violations += json_str(v);
        };
        if (msg.mtype != 1) violation("message type " + std::to_string(msg.mtype) + " is not 1");
        if (rec.size() > 8192) violation("record of " + std::to_string(rec.size()) + " bytes is over 8192");
        if (rec.size() < 24) violation("record shorter than its 24-byte header");
        else if (get32(rec, 0) != 24) violation("header size word is not 24");
        std::string header = "[";
        // A record shorter than the header still shows the complete words it has.
        for (size_t off = 0; off + 4 <= rec.size() && off < 24; off += 4) {
            if (off) header += ',';
            header += std::to_string(get32(rec, off));
        }
        header += ']';
        std::string texts = "[";
        for (int t = 0; t < 3; ++t) {
            if (t) texts += ',';
            // The offsets of the three texts are the header words at 12, 16 and 20; 0 means that
            // the text is absent.
            uint32_t off = get32(rec, 12 + 4 * t);
            if (rec.size() < 24 || off == 0) {
                texts += "null";
                continue;
            }
            // A text has to start behind the 24-byte header and inside the record; offset 24 is
            // the first acceptable one.
            if (off < 24 || off >= rec.size()) {
                violation("text " + std::to_string(t + 1) + " offset " + std::to_string(off) + " outside the record");
                texts += "null";
                continue;
            }
            auto s = utf16_text(rec, off);
            if (!s) {
                violation("text " + std::to_string(t + 1) + " is unterminated");
                texts += "null";
            } else
                texts += json_str(*s);
        }
        texts += ']';
        violations += ']';
        JsonObj j;
        j.num("time_ms", static_cast<uint64_t>(now_seconds() * 1000));
        j.snum("mtype", msg.mtype).num("size", rec.size()).raw("header", header).raw("texts", texts);
        j.raw("violations", violations);
        log_line(event_log_fd, j.done());
    }
}

// ---------------------------------------------------------------- quarantine store

struct QuarRecord {
    uint64_t id;
    // Reported to clients as it stands. A fixture may give a size that differs from the length of
    // content, which is what a restore writes.
    int64_t size;
    int64_t date;
    uint32_t count;
    std::string name, user, reason;
    std::string content;
};

// Guards the store and the next id. quar_load works without it because main calls it before it
// starts a thread.
std::mutex quar_mu;
std::vector<QuarRecord> quar_store;
uint64_t quar_next_id = 1000;

std::string unhex(const std::string& h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(strtoul(h.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

// Fixture lines: id TAB size TAB date TAB count TAB name TAB user TAB reason [TAB content-hex];
// size "-" means the content's length.
void quar_load(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "re");
    if (!f) die("cannot open the quarantine fixture %s", path.c_str());
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, f)) > 0) {
        std::string l(line, static_cast<size_t>(n));
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        if (l.empty() || l[0] == '#') continue;
        std::vector<std::string> fld;
        size_t s = 0;
        // Splits at tabs and keeps empty fields, so a record may have an empty user or reason as
        // long as its tabs are there.
        for (;;) {
            size_t e = l.find('\t', s);
            fld.push_back(l.substr(s, e == std::string::npos ? std::string::npos : e - s));
            if (e == std::string::npos) break;
            s = e + 1;
        }
        // The first seven fields are required; the eighth, the content in hexadecimal, may be left
        // out and then counts as empty.
        if (fld.size() < 7) die("bad quarantine fixture line: %s", l.c_str());
        QuarRecord r;
        r.id = strtoull(fld[0].c_str(), nullptr, 0);
        r.content = fld.size() > 7 ? unhex(fld[7]) : std::string();
        r.size = fld[1] == "-" ? static_cast<int64_t>(r.content.size()) : strtoll(fld[1].c_str(), nullptr, 0);
        r.date = strtoll(fld[2].c_str(), nullptr, 0);
        r.count = static_cast<uint32_t>(strtoul(fld[3].c_str(), nullptr, 0));
        r.name = fld[4];
        r.user = fld[5];
        r.reason = fld[6];
        // Keeps new ids above those of the fixture: a fixture id of 2000 makes the next import
        // 2001, while smaller ids leave the start at 1000.
        quar_next_id = std::max(quar_next_id, r.id + 1);
        quar_store.push_back(std::move(r));
    }
    free(line);
    fclose(f);
}

// ---------------------------------------------------------------- requests

enum Code : uint32_t { GSET = 2, QUAR = 3, CHADD = 4, HOP = 5 };

struct ItemDef {
    const char* name;
    unsigned word;   // offset of the item's offset word
};

// Describes how a command is framed: the size of its fixed header and where that header keeps the
// offsets of its strings. check_request works from this table, so a new command with strings needs
// an entry here.
struct CodeDef {
    uint32_t code;
    const char* name;
    unsigned header;
    std::vector<ItemDef> items;   // in the order the client appends them, client name last
};

const std::vector<CodeDef>& code_defs()
{
    static const std::vector<CodeDef> defs = {
        {GSET, "GSET", 16, {{"client", 12}}},
        {QUAR, "QUAR", 40, {{"name", 28}, {"reason", 32}, {"third", 36}, {"client", 12}}},
        {CHADD, "CHADD", 24, {{"first", 16}, {"second", 20}, {"client", 12}}},
        {HOP, "HOP", 52, {{"path", 20}, {"display", 24}, {"user", 28}, {"client", 12}}},
    };
    return defs;
}

// Null for a code without an entry. Such a request skips the checks of header and items and is
// logged in hexadecimal.
const CodeDef* code_def(uint32_t code)
{
    for (auto& d : code_defs())
        if (d.code == code) return &d;
    return nullptr;
}

// Owns the descriptors that came with the message and closes those left when it goes out of scope.
// Pass it by reference: a copy would close the same numbers a second time.
struct Request {
    uint64_t conn = 0, seq = 0;
    std::string peer;   // JSON of the client's credentials
    std::string bytes;
    std::vector<int> fds;
    bool fd_with_first = false;
    bool fd_later = false;
    bool truncated_fds = false;
    bool broken = false;   // the stream cannot be trusted after this request
    std::vector<std::string> violations;
    std::map<std::string, std::optional<std::string>> items;
    uint32_t code = 0;     // without the descriptor bit
    const CodeDef* def = nullptr;

    ~Request()
    {
        for (int fd : fds) close(fd);
    }
    // Gives a descriptor when exactly one came. None and several both give -1.
    int fd() const { return fds.size() == 1 ? fds[0] : -1; }
    // Null stands for an item that the command does not have, one sent with offset 0 and one that
    // failed its check alike.
    const std::string* item(const char* name) const
    {
        auto it = items.find(name);
        return it == items.end() || !it->second ? nullptr : &*it->second;
    }
};

// ok hands over a request to check, even a broken one; eof is a close between requests; gone is a
// connection lost inside a request, which is logged but gets no answer.
enum class ReadResult { ok, eof, gone };

// The bytes of a connection not yet taken as a request, with the
// descriptors that came and the stream position of the read that brought them.
struct Conn {
    int fd = -1;
    std::string buf;
    uint64_t taken = 0;   // stream position of buf[0]
    struct FdChunk {
        uint64_t pos;
        std::vector<int> fds;
        bool truncated;
    };
    std::deque<FdChunk> fd_chunks;

    // Closes descriptors that arrived but were not yet taken by a request. The connection's own
    // descriptor is left to the code that serves it.
    ~Conn()
    {
        for (auto& c : fd_chunks)
            for (int d : c.fds) close(d);
    }
};

// One read of whatever is there, at most `most` bytes; 0 on EOF, -1 on
// error or time-out.
ssize_t conn_read(Conn& c, int timeout_ms, size_t most = 65536)
{
    // A negative time-out skips the poll: a blocking socket then waits in recvmsg, and a
    // non-blocking one returns at once with EAGAIN.
    if (timeout_ms >= 0) {
        pollfd p = {c.fd, POLLIN, 0};
        int k;
        do k = poll(&p, 1, timeout_ms);
        while (k < 0 && errno == EINTR);
        // A time-out is reported as an error with errno set, to keep it apart from the 0 that
        // means end of stream.
        if (k == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
    char buf[65536];
    iovec iov = {buf, std::min(most, sizeof buf)};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int) * 16)];
    msghdr m = {};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    ssize_t n;
    do n = recvmsg(c.fd, &m, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    // Computed before the new bytes are appended, so it is the stream position of the first byte
    // of this read. take_message relies on it to match descriptors to requests.
    Conn::FdChunk chunk = {c.taken + c.buf.size(), {}, (m.msg_flags & MSG_CTRUNC) != 0};
    for (cmsghdr* h = CMSG_FIRSTHDR(&m); h; h = CMSG_NXTHDR(&m, h)) {
        if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) continue;
        // The control length covers its header as well: with two descriptors, what remains after
        // CMSG_LEN(0) is 8 bytes, so count is 2.
        size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int d;
            memcpy(&d, CMSG_DATA(h) + i * sizeof(int), sizeof d);
            chunk.fds.push_back(d);
        }
    }
    // A truncated chunk is kept even without descriptors, so that the loss can still be reported
    // as a violation.
    if (!chunk.fds.empty() || chunk.truncated) c.fd_chunks.push_back(std::move(chunk));
    c.buf.append(buf, static_cast<size_t>(n));
    return n;
}

// Moves the first `len` buffered bytes into the request, with the
// descriptors that came while they did.
void take_message(Conn& c, Request& r, size_t len)
{
    r.bytes = c.buf.substr(0, len);
    uint64_t start = c.taken, end = c.taken + len;
    // A chunk belongs to the request when its read began before the request's end: for a start of
    // 100 and a length of 52, positions 100 to 151.
    while (!c.fd_chunks.empty() && c.fd_chunks.front().pos < end) {
        auto& ch = c.fd_chunks.front();
        for (int d : ch.fds) r.fds.push_back(d);
        if (!ch.fds.empty()) (ch.pos == start ? r.fd_with_first : r.fd_later) = true;
        if (ch.truncated) r.truncated_fds = true;
        c.fd_chunks.pop_front();
    }
    c.buf.erase(0, len);
    c.taken = end;
}

// Bytes of the connection beyond the request just taken: those buffered and
// those already in the socket.
size_t bytes_waiting(const Conn& c)
{
    // Instant mode reads all the socket holds at once (a request is far
    // smaller than a read): what came with the message is buffered.
    if (opt.instant) return c.buf.size();
    int queued = 0;
    // If the socket cannot be asked, it counts as empty, and the result rests on the buffered
    // bytes alone.
    if (ioctl(c.fd, FIONREAD, &queued) != 0 || queued < 0) queued = 0;
    return c.buf.size() + static_cast<size_t>(queued);
}

// How much the next read of a request may take. A read never passes the end
// of the request being read, and the first byte of a request comes alone:
// the kernel hands a later send's descriptor over with the bytes of earlier
// sends in one read, so only a read of the first byte alone tells whether
// the descriptor came with it.
size_t read_size(const Conn& c)
{
    // A HOP of 80 bytes is thus read as 1, 3 and 76 bytes: the first byte, the rest of the length
    // word, then the remainder.
    if (c.buf.empty()) return 1;
    if (c.buf.size() < 4) return 4 - c.buf.size();
    uint32_t len = get32(c.buf, 0);
    // With a length that frames nothing there is no end to respect, so a full read is allowed.
    if (len < 8 || len > kMaxRequest || c.buf.size() >= len) return 65536;
    return len - c.buf.size();
}

// Takes a request off the buffered bytes when a whole one (or a length word
// that can never frame one) is there; false when more bytes are needed.
bool take_request(Conn& c, Request& r)
{
    if (c.buf.size() < 4) return false;
    uint32_t len = get32(c.buf, 0);
    if (len < 8 || len > kMaxRequest) {
        // Without a usable length the end of the message is unknown, so everything buffered is
        // taken and the connection is marked for closing after the error answer.
        take_message(c, r, c.buf.size());
        r.violations.push_back("length word " + std::to_string(len) + " is not a usable message length");
        r.broken = true;
        return true;
    }
    if (c.buf.size() < len) return false;
    take_message(c, r, len);
    // A client sends one request and waits for its answer, so bytes beyond
    // the length word belong to this message, whose length word is too
    // small. CHADD has no answer: the next request may follow at once.
    bool unanswered = (get32(r.bytes, 4) & ~kFdBit) == 4;
    if (!unanswered && bytes_waiting(c) > 0) {
        r.violations.push_back("length word " + std::to_string(len) + " but " + std::to_string(bytes_waiting(c)) +
                               " more bytes came with the message (a wrong length word, or a second"
                               " request before the answer)");
        r.broken = true;
    }
    return true;
}

ReadResult read_request(Conn& c, Request& r)
{
    while (!take_request(c, r)) {
        // Waits without limit for the first byte, as a connection may rest between requests. Once
        // a request has begun, each further read has two seconds.
        ssize_t n = conn_read(c, c.buf.empty() ? -1 : 2000, read_size(c));
        if (n == 0 && c.buf.empty()) return ReadResult::eof;
        if (n > 0) continue;
        // Zero here means that fewer than four bytes came, because take_request has already dealt
        // with a complete length word below 8.
        uint32_t len = c.buf.size() >= 4 ? get32(c.buf, 0) : 0;
        take_message(c, r, c.buf.size());
        if (len == 0) {
            r.violations.push_back("connection ended inside the length word");
            return ReadResult::gone;
        }
        if (n == 0) {
            r.violations.push_back("connection closed after " + std::to_string(r.bytes.size()) + " of the " +
                                   std::to_string(len) + " bytes of the length word");
            return ReadResult::gone;
        }
        // The client is still connected but stopped sending. Returning ok gets it an error answer
        // that names the shortfall, and broken closes the connection afterwards.
        r.violations.push_back("length word " + std::to_string(len) + " but only " +
                               std::to_string(r.bytes.size()) + " bytes came");
        r.broken = true;
        return ReadResult::ok;
    }
    return ReadResult::ok;
}

// Collects violations instead of stopping at the first one, because the log shows the full list
// while dispatch answers with the front entry. It also fills code, def and items, which the answer
// functions and request_json use.
void check_request(Request& r)
{
    auto& v = r.violations;
    const std::string& b = r.bytes;
    uint32_t raw_code = get32(b, 4);
    // Set before the length test, so a message too short for a code word is treated as code 0.
    r.code = raw_code & ~kFdBit;
    r.def = code_def(r.code);
    if (b.size() < 8) return;
    bool fd_bit = raw_code & kFdBit;
    if (r.truncated_fds) v.push_back("too many descriptors came with the request");
    if (r.fds.size() > 1) v.push_back(std::to_string(r.fds.size()) + " descriptors came with the request");
    if (r.fd_later) v.push_back("a descriptor came after the first bytes of the request");
    if (fd_bit && r.fds.empty()) v.push_back("descriptor bit set but no descriptor came");
    if (!fd_bit && !r.fds.empty()) v.push_back("a descriptor came but the descriptor bit is clear");
    if (!r.def) return;
    size_t len = b.size();
    if (len < r.def->header) {
        v.push_back("message of " + std::to_string(len) + " bytes is shorter than the " +
                    std::to_string(r.def->header) + "-byte header of " + r.def->name);
        return;
    }
    // Items: each 0 or inside the message and NUL-terminated; together they
    // fill the payload in order, the client name last and ending the message.
    size_t next = r.def->header;
    // Follows next through the payload. A HOP with path "/a" at 52 and client "x" at 55 ends at
    // 57, and 57 must then be the message length.
    bool contiguous = true;
    for (auto& it : r.def->items) {
        uint32_t off = get32(b, it.word);
        // Enters the item as absent first, so the log shows it as null when a check below gives up
        // on it.
        r.items[it.name] = std::nullopt;
        if (off == 0) {
            if (std::string_view(it.name) == "client") v.push_back("client name is missing");
            continue;
        }
        if (off >= len) {
            v.push_back(std::string("offset ") + std::to_string(off) + " of " + it.name + " is past the end (" +
                        std::to_string(len) + " bytes)");
            contiguous = false;
            continue;
        }
        if (off < r.def->header) {
            v.push_back(std::string("offset ") + std::to_string(off) + " of " + it.name + " points into the header");
            contiguous = false;
            continue;
        }
        // The search is limited to the message; a string that runs off its end is a violation.
        const void* nul = memchr(b.data() + off, 0, len - off);
        if (!nul) {
            v.push_back(std::string(it.name) + " string at " + std::to_string(off) + " is unterminated");
            contiguous = false;
            continue;
        }
        size_t end = static_cast<size_t>(static_cast<const char*>(nul) - b.data()) + 1;
        r.items[it.name] = std::string(b.data() + off, end - off - 1);
        // A gap, an overlap or a wrong order shows as an offset other than the end of the item
        // before. The check goes on from this item's end, so later items are still examined.
        if (off != next) contiguous = false;
        next = end;
        if (std::string_view(it.name) == "client" && end != len)
            v.push_back("client name does not end the message");
    }
    // Catches bytes left over behind the last item.
    if (contiguous && next != len) contiguous = false;
    if (!contiguous) v.push_back("items do not fill the message in order with the client name last");
    if (r.code == GSET && !r.fds.empty()) v.push_back("GSET carries a descriptor");
    if (r.code == HOP && !r.fds.empty() && get32(b, 20) != 0)
        v.push_back("HOP carries both a descriptor and a path");
    if (r.code == QUAR && (get32(b, 16) & 4) && r.fds.empty() && get32(b, 28) == 0)
        v.push_back("QUAR restore carries neither a descriptor nor an object name");
}

// ---------------------------------------------------------------- answers

std::string answer_error(const std::string& text)
{
    // The three words are the length, a code of 0, which marks the answer as an error, and 0; the
    // text starts at 12. "no" makes an answer of 12 + 3 = 15 bytes.
    std::string a;
    add32(a, 0);
    add32(a, 0);
    add32(a, 0);
    addstr(a, text);
    put32(a, 0, static_cast<uint32_t>(a.size()));
    return a;
}

bool section_name_ok(const std::string& s)
{
    if (s.empty() || s.size() > 64) return false;
    // Leaving out '/' and '.' means that the name can only stand for a file directly in the
    // settings directory.
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// The section asked for is the client name itself. The answer holds a 12-byte header, the five
// control words and the raw file text from offset 32 on, without a NUL behind it.
std::string answer_gset(const Request& r, const Control& c, JsonObj& log)
{
    const std::string* section = r.item("client");
    if (!section || !section_name_ok(*section)) return answer_error("invalid section name");
    std::string path = opt.settings_dir + "/" + *section + ".conf";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return answer_error("no settings for section " + *section);
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < kMaxRequest) text.append(buf, n);
    close(fd);
    std::string a;
    add32(a, 0);
    add32(a, GSET);
    add32(a, 0);
    for (uint32_t w : c.gset_words) add32(a, w);
    a += text;
    put32(a, 0, static_cast<uint32_t>(a.size()));
    log.str("settings_file", path);
    return a;
}

// Facts and content of a passed file, read with pread only.
struct FileFacts {
    // False when fstat failed, and then read_errno tells why. The instant modes do no fstat and
    // set it at once, so a caller has to look at read_errno as well.
    bool ok = false;
    struct stat st = {};
    int accmode = -1;
    off_t offset = -1;
    std::string content;     // at most the bytes the verdict looks at
    std::string sha256;
    int read_errno = 0;
};

FileFacts whole_facts(int fd);

// With full set it gathers the facts for the log, hashes the file and keeps up to 64 MiB of it.
// Instant mode passes false and gets content alone, from whole_facts when --whole was given.
FileFacts file_facts(int fd, bool full)
{
    FileFacts f;
    if (!full && opt.whole) return whole_facts(fd);
    if (!full) {
        // Instant mode: one read of the head of a regular file is all the
        // verdict needs, and no facts are logged.
        thread_local std::unique_ptr<char[]> head(new char[kInstantContent]);
        ssize_t n;
        do n = pread(fd, head.get(), kInstantContent, 0);
        while (n < 0 && errno == EINTR);
        f.ok = true;
        if (n < 0) {
            f.read_errno = errno;
            n = 0;
        }
        f.content.assign(head.get(), static_cast<size_t>(n));
        return f;
    }
    if (fstat(fd, &f.st) != 0) {
        f.read_errno = errno;
        return f;
    }
    f.ok = true;
    int fl = fcntl(fd, F_GETFL);
    f.accmode = fl < 0 ? -1 : fl & O_ACCMODE;
    // Moves nothing and just reports the position, which is shared with the sender's descriptor.
    // The pread calls below leave it as the client set it.
    f.offset = lseek(fd, 0, SEEK_CUR);
    size_t limit = full ? kMaxContent : kInstantContent;
    sha256_ctx h;
    sha256_init(&h);
    char buf[65536];
    off_t pos = 0;
    for (;;) {
        ssize_t n = pread(fd, buf, sizeof buf, pos);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            f.read_errno = errno;
            break;
        }
        if (n == 0) break;
        // The stored content stops growing at the limit, but reading goes on so that the hash
        // covers the whole file.
        if (f.content.size() < limit)
            f.content.append(buf, std::min<size_t>(static_cast<size_t>(n), limit - f.content.size()));
        if (full) sha256_update(&h, buf, static_cast<size_t>(n));
        else if (f.content.size() >= limit) break;
        pos += n;
    }
    // After a read error the hash would cover just a part of the file, so it is left out.
    if (full && !f.read_errno) f.sha256 = sha256_hex(&h);
    return f;
}

std::string file_json(const FileFacts& f)
{
    JsonObj j;
    if (!f.ok) return j.num("errno", static_cast<uint64_t>(f.read_errno)).done();
    static const char* modes[] = {"r", "w", "rw"};
    j.num("dev", f.st.st_dev).num("ino", f.st.st_ino).snum("size", f.st.st_size).num("nlink", f.st.st_nlink);
    j.str("type", S_ISREG(f.st.st_mode) ? "file" : S_ISDIR(f.st.st_mode) ? "dir" : "other");
    j.str("mode", f.accmode >= 0 && f.accmode <= 2 ? modes[f.accmode] : "?");
    j.snum("offset", f.offset);
    if (f.read_errno) j.num("read_errno", static_cast<uint64_t>(f.read_errno));
    if (!f.sha256.empty()) j.str("sha256", f.sha256);
    return j.done();
}

constexpr std::string_view kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
// An object chooses its own verdict with this word, followed on the same line by name=value pairs
// that decide reads.
constexpr std::string_view kVerdictMarker = "TOLVA-STANDIN-VERDICT";
constexpr std::string_view kCleanMarker = "TOLVA-STANDIN-CLEAN";

// Instant mode as a real engine works: every byte of the object is read
// once, in large reads (the last one short), and searched for the EICAR string across read
// boundaries. The verdict sees the head of the object, as in plain instant
// mode, with the string added when it lies further on.
FileFacts whole_facts(int fd)
{
    constexpr size_t step = 256u << 10;
    // One buffer per thread, kept between calls. Beyond a full read it has room for the tail
    // carried over from the read before.
    thread_local std::unique_ptr<char[]> buf(new char[step + kEicar.size()]);
    FileFacts f;
    f.ok = true;
    size_t keep = 0;   // the tail of the last read, for a string across two reads
    bool found = false;
    off_t pos = 0;
    for (;;) {
        ssize_t n = pread(fd, buf.get() + keep, step, pos);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            f.read_errno = errno;
            break;
        }
        if (n == 0) break;
        std::string_view seen(buf.get(), keep + static_cast<size_t>(n));
        // Appends from behind the carried tail, because those bytes are already in content.
        if (f.content.size() < kInstantContent)
            f.content.append(buf.get() + keep, std::min<size_t>(static_cast<size_t>(n), kInstantContent - f.content.size()));
        found = found || memmem(seen.data(), seen.size(), kEicar.data(), kEicar.size()) != nullptr;
        // One byte less than the string: long enough to complete a match split across two reads,
        // too short to hold a whole match that was already found.
        keep = std::min(seen.size(), kEicar.size() - 1);
        // The tail moves to the front, where the next read joins on; the two areas may overlap
        // after a short read, hence memmove.
        memmove(buf.get(), seen.data() + seen.size() - keep, keep);
        pos += n;
        // pread works only on a seekable descriptor, and there a short read
        // is the end of the file: the read that would return 0 is spared.
        if (static_cast<size_t>(n) < step) break;
    }
    if (found && f.content.find(kEicar) == std::string::npos) f.content.append(kEicar);
    return f;
}

// The initial values are the verdict for an object in which decide finds nothing.
struct Verdict {
    uint32_t action = 0, av = 200, as = 100, reason = 0;
    // One entry of the scan log in four strings: display name, threat, action text and
    // information. answer_hop writes them in this order, each with its NUL, so the client can
    // count in fours.
    std::vector<std::array<std::string, 4>> groups;
    bool clean = false;
};

// The first match wins, in the order EICAR string, verdict marker, clean marker. An object with
// both markers therefore follows its verdict line and is not rewritten.
Verdict decide(const std::string& content, const std::string& display)
{
    Verdict v;
    if (content.find(kEicar) != std::string::npos) {
        v.action = 3;
        v.av = 300;
        v.reason = 5;
        v.groups.push_back({display, "EICAR-Test-File", "", ""});
        return v;
    }
    size_t m = content.find(kVerdictMarker);
    if (m != std::string::npos) {
        size_t e = content.find_first_of("\r\n", m);
        // The line ends at the first CR or LF after the marker, or at the end of the content.
        std::string line = content.substr(m + kVerdictMarker.size(), e == std::string::npos ? std::string::npos
                                                                                           : e - m - kVerdictMarker.size());
        std::string threat, act, info;
        size_t s = 0;
        while (s < line.size()) {
            size_t t = line.find_first_of(" \t", s);
            std::string w = line.substr(s, t == std::string::npos ? std::string::npos : t - s);
            s = t == std::string::npos ? line.size() : t + 1;
            size_t eq = w.find('=');
            // A word without '=' is passed over, and so is an unknown name; the fields not named
            // keep their defaults. "action=2 threat=X" gives action 2, av 200 and one group with
            // the threat X.
            if (eq == std::string::npos) continue;
            std::string k = w.substr(0, eq), val = w.substr(eq + 1);
            uint32_t num = static_cast<uint32_t>(strtoul(val.c_str(), nullptr, 0));
            if (k == "action") v.action = num;
            else if (k == "av") v.av = num;
            else if (k == "as") v.as = num;
            else if (k == "reason") v.reason = num;
            else if (k == "threat") threat = val;
            else if (k == "text") act = val;
            else if (k == "info") info = val;
        }
        // Numbers alone make no log entry; a group is added when a threat, text or info was given.
        if (!threat.empty() || !act.empty() || !info.empty()) v.groups.push_back({display, threat, act, info});
        return v;
    }
    if (content.find(kCleanMarker) != std::string::npos) {
        v.clean = true;
        v.av = 201;
        v.groups.push_back({display, "", "cleaned", ""});
    }
    return v;
}

// Searches from the start again after each cut, so a marker formed by joining the two sides goes
// as well.
std::string cut_markers(std::string s)
{
    size_t p;
    while ((p = s.find(kCleanMarker)) != std::string::npos) s.erase(p, kCleanMarker.size());
    return s;
}

// Writes from offset 0 with pwrite, whatever the shared position is, and sets the length last. An
// object of 100 bytes with one 19-byte clean marker ends as 81 bytes, without its old tail.
bool write_all_at(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return ftruncate(fd, static_cast<off_t>(data.size())) == 0;
}

// The bytes a HOP was handed, copied to a file of their own (named in the
// log line as `kept`), so that a test can show them to a real engine: the
// object as it stood when the daemon read it, before any rewrite.
void keep_object(const std::string& dir, const FileFacts& f, JsonObj& log)
{
    // Counts over the whole process, so handlers running side by side get different names; the
    // first is hop-1.bin.
    static std::atomic<unsigned> kept{0};
    const std::string path = dir + "/hop-" + std::to_string(++kept) + ".bin";
    const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return;
    // Content stops at kMaxContent, so a larger object is not held in full. The copy is then made
    // but not named in the log.
    const bool whole = static_cast<off_t>(f.content.size()) == f.st.st_size;
    size_t done = 0;
    while (done < f.content.size()) {
        ssize_t n = write(out, f.content.data() + done, f.content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(out);
    if (whole && done == f.content.size()) log.str("kept", path);
}

// Works on the passed descriptor, or on the named file when none came. The steps are read, decide,
// rewrite if clean, then build the answer, since a failed rewrite changes the verdict.
std::string answer_hop(const Request& r, const Control& c, JsonObj& log)
{
    int fd = r.fd();
    int own = -1;
    const std::string* path = r.item("path");
    if (fd < 0) {
        if (!path) return answer_error("HOP without a descriptor or a path");
        // Read-write is tried first because a clean verdict rewrites the file. A read-only open
        // still allows a scan, and the rewrite then fails and is reported as not cleaned.
        own = open(path->c_str(), O_RDWR | O_CLOEXEC);
        if (own < 0) own = open(path->c_str(), O_RDONLY | O_CLOEXEC);
        if (own < 0) return answer_error("cannot open " + *path + ": " + strerror(errno));
        fd = own;
    }
    FileFacts f = file_facts(fd, !opt.instant);
    if (!opt.instant) log.raw(own >= 0 ? "path_file" : "fd", file_json(f));
    if (!opt.instant && !c.keep_dir.empty() && f.ok && !f.read_errno) keep_object(c.keep_dir, f, log);
    std::string result;
    if (!f.ok || f.read_errno) {
        result = answer_error(std::string("cannot read the object: ") + strerror(f.read_errno));
    } else {
        const std::string* disp = r.item("display");
        // The name shown in the log groups is the display name, else the path, else empty.
        std::string display = disp ? *disp : path ? *path : "";
        Verdict v = decide(f.content, display);
        // A slow scan: the object was read at once, the rewrite and the
        // answer come late.
        if (c.late_ms > 0 && (c.fault_on & ON_HOP)) sleep_ms(c.late_ms);
        if (v.clean && !write_all_at(fd, cut_markers(f.content))) {
            // As a daemon that cannot rewrite an object it would clean (a
            // read-only descriptor): infected, not cleaned, rejected.
            const int err = errno;
            // Replaces the verdict as a whole, including the "cleaned" group, so the answer does
            // not claim a rewrite that failed.
            v.action = 3;
            v.av = 300;
            v.reason = 5;
            v.groups = {{display, std::string(kCleanMarker), "not cleaned", strerror(err)}};
        }
        // The fixed part is 48 bytes: nine words up to 36, eight zero bytes, and one more word at
        // 44. Action stands at 12, av at 16, as at 20, istag at 28 and reason at 32, where
        // answer_json reads them; the groups follow at 48.
        std::string a;
        add32(a, 0);
        add32(a, HOP);
        add32(a, 0);
        add32(a, v.action);
        add32(a, v.av);
        add32(a, v.as);
        add32(a, 0);
        add32(a, c.istag);
        add32(a, v.reason);
        add64(a, 0);
        add32(a, 0);
        for (auto& g : v.groups)
            for (auto& s : g) addstr(a, s);
        put32(a, 0, static_cast<uint32_t>(a.size()));
        result = std::move(a);
    }
    // Closes just the file opened here; a passed descriptor belongs to the request.
    if (own >= 0) close(own);
    return result;
}

// Each record is a fixed part of 32 bytes, namely three 64-bit values, the count and a zero word,
// followed by three strings with their NULs. As the strings vary in length, a reader has to walk
// the records in order.
std::string quar_records(const std::vector<QuarRecord>& recs)
{
    std::string d;
    for (auto& q : recs) {
        add64(d, q.id);
        add64(d, static_cast<uint64_t>(q.size));
        add64(d, static_cast<uint64_t>(q.date));
        add32(d, q.count);
        add32(d, 0);
        addstr(d, q.name);
        addstr(d, q.user);
        addstr(d, q.reason);
    }
    return d;
}

// The flag bits may be combined and are handled in a fixed order: 2 imports, 1 lists, 4 restores,
// 0x10 notes the id as sent, 0x20 deletes. A list with 2 | 1 so includes the new object, and 4 |
// 0x20 restores before it deletes.
std::string answer_quar(const Request& r, const Control& c, JsonObj& log)
{
    uint32_t flags = get32(r.bytes, 16);
    int64_t id = static_cast<int64_t>(get64(r.bytes, 20));
    // A refusal keeps the QUAR code and sets 0x1000 in the flags, with the text at 16, unlike
    // answer_error, which uses code 0.
    auto fail = [&](const std::string& text) {
        std::string a;
        add32(a, 0);
        add32(a, QUAR);
        add32(a, 0);
        add32(a, flags | 0x1000);
        addstr(a, text);
        put32(a, 0, static_cast<uint32_t>(a.size()));
        return a;
    };
    if (c.quar_fail) return fail(*c.quar_fail);
    std::string data;
    // Held until the answer is built, because the iterator into the store below must not be upset
    // by another connection's import or delete.
    std::lock_guard<std::mutex> g(quar_mu);
    if (flags & 2) {
        int fd = r.fd();
        if (fd < 0) return fail("import needs a descriptor");
        FileFacts f = file_facts(fd, true);
        log.raw("fd", file_json(f));
        if (!f.ok || f.read_errno) return fail(std::string("cannot read the file: ") + strerror(f.read_errno));
        QuarRecord q;
        q.id = quar_next_id++;
        q.size = static_cast<int64_t>(f.content.size());
        q.date = static_cast<int64_t>(time(nullptr));
        q.count = 1;
        const std::string* name = r.item("name");
        const std::string* reason = r.item("reason");
        q.name = name ? *name : "";
        q.reason = reason ? *reason : "";
        q.user = "root";
        q.content = std::move(f.content);
        // The new id comes first in the answer's data, ahead of the records when a list was asked
        // for too.
        add64(data, q.id);
        log.num("imported_id", q.id);
        quar_store.push_back(std::move(q));
    }
    // Taken before the delete step, so an object deleted by the same request still appears in the
    // list.
    if (flags & 1) data += quar_records(quar_store);
    if (flags & (4 | 0x10 | 0x20)) {
        auto it = std::find_if(quar_store.begin(), quar_store.end(),
                               [&](const QuarRecord& q) { return q.id == static_cast<uint64_t>(id); });
        if (it == quar_store.end()) return fail("no quarantined object " + std::to_string(id));
        if (flags & 4) {
            int fd = r.fd();
            int own = -1;
            if (fd < 0) {
                const std::string* name = r.item("name");
                if (!name) return fail("restore needs a descriptor or a name");
                // O_EXCL refuses a name that already exists, so a restore by name does not
                // overwrite a file.
                own = open(name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (own < 0) return fail("cannot create " + *name + ": " + strerror(errno));
                fd = own;
            } else
                log.raw("fd", file_json(file_facts(fd, false)));
            bool ok = write_all_at(fd, it->content);
            // Saved before close, which may change errno, so that the answer tells why the write
            // failed.
            int err = errno;
            if (own >= 0) close(own);
            if (!ok) return fail(std::string("cannot restore: ") + strerror(err));
        }
        if (flags & 0x10) log.num("sent_id", it->id);
        // Comes last because it ends the life of the record that it points to, which the steps
        // above still read.
        if (flags & 0x20) quar_store.erase(it);
    }
    std::string a;
    add32(a, 0);
    add32(a, QUAR);
    add32(a, 0);
    add32(a, flags);
    a += data;
    put32(a, 0, static_cast<uint32_t>(a.size()));
    return a;
}

// Reads the log facts back out of the finished answer, so answers altered by a fault mode are
// logged as sent. The length tests keep shortened answers from showing fields they lack.
std::string answer_json(const std::string& a)
{
    JsonObj j;
    uint32_t code = get32(a, 4);
    j.num("code", code).num("length", a.size());
    if (code == 0 && a.size() > 12) j.str("error", std::string(a.c_str() + 12));
    if (code == HOP && a.size() >= 48) {
        j.num("action", get32(a, 12)).num("av", get32(a, 16)).num("as", get32(a, 20));
        j.num("istag", get32(a, 28)).num("reason", get32(a, 32));
    }
    if (code == QUAR && a.size() >= 16) j.num("flags", get32(a, 12));
    if (code == GSET && a.size() >= 32) {
        std::string w = "[";
        for (int i = 0; i < 5; ++i) w += (i ? "," : "") + std::to_string(get32(a, 12 + 4 * i));
        j.raw("words", w + "]");
    }
    return j.done();
}

// Goes on after partial sends. MSG_NOSIGNAL makes a client that has closed show up as an error
// here.
bool send_all(int fd, const char* p, size_t n)
{
    while (n) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// Describes the request as received, before faults are added. serve drops the closing brace of the
// result and appends extra, answer and fault, so the text has to end with that brace.
std::string request_json(const Request& r)
{
    JsonObj j;
    j.num("conn", r.conn).num("seq", r.seq).num("time_ms", static_cast<uint64_t>(now_seconds() * 1000));
    if (!r.peer.empty()) j.raw("peer", r.peer);
    uint32_t raw_code = get32(r.bytes, 4);
    j.num("code", raw_code).str("command", r.def ? r.def->name : "unknown");
    j.num("length", get32(r.bytes, 0)).num("bytes", r.bytes.size());
    // An unknown command shows four header words; its further bytes appear in the hex field, up to
    // 4096 of them.
    unsigned hsize = r.def ? r.def->header : 16;
    std::string h = "[";
    for (size_t off = 0; off < hsize && off + 4 <= r.bytes.size(); off += 4)
        h += (off ? "," : "") + std::to_string(get32(r.bytes, off));
    j.raw("header", h + "]");
    if (!r.def) {
        // Commands without a definition here are logged byte by byte.
        static const char digits[] = "0123456789abcdef";
        std::string hex;
        for (size_t i = 0; i < r.bytes.size() && i < 4096; ++i) {
            hex += digits[static_cast<unsigned char>(r.bytes[i]) >> 4];
            hex += digits[static_cast<unsigned char>(r.bytes[i]) & 15];
        }
        j.str("hex", hex);
    }
    JsonObj fields;
    fields.num("word8", get32(r.bytes, 8)).num("client_offset", get32(r.bytes, 12));
    if (r.code == HOP && r.bytes.size() >= 52) {
        fields.num("flags", get32(r.bytes, 16)).num("path_offset", get32(r.bytes, 20));
        fields.num("display_offset", get32(r.bytes, 24)).num("user_offset", get32(r.bytes, 28));
        fields.num("pid", get32(r.bytes, 32)).num("word36", get64(r.bytes, 36)).num("word44", get64(r.bytes, 44));
    } else if (r.code == QUAR && r.bytes.size() >= 40) {
        fields.num("flags", get32(r.bytes, 16)).snum("id", static_cast<int64_t>(get64(r.bytes, 20)));
        fields.num("name_offset", get32(r.bytes, 28)).num("reason_offset", get32(r.bytes, 32));
        fields.num("third_offset", get32(r.bytes, 36));
    } else if (r.code == CHADD && r.bytes.size() >= 24) {
        fields.num("first_offset", get32(r.bytes, 16)).num("second_offset", get32(r.bytes, 20));
    }
    j.raw("fields", fields.done());
    JsonObj items;
    // An item sent with offset 0 or rejected by the check is written as null, which keeps it apart
    // from an empty string.
    for (auto& [name, val] : r.items) {
        if (val) items.str(name, *val);
        else items.null(name);
    }
    j.raw("items", items.done());
    j.num("fds", r.fds.size());
    std::string v = "[";
    for (size_t i = 0; i < r.violations.size(); ++i) v += (i ? "," : "") + json_str(r.violations[i]);
    j.raw("violations", v + "]");
    return j.done();
}

// Commands other than the three named ones, known or not, fall under the "other" group of
// fault_on.
unsigned fault_bit(uint32_t code)
{
    switch (code) {
    case GSET: return ON_GSET;
    case HOP: return ON_HOP;
    case QUAR: return ON_QUAR;
    default: return ON_OTHER;
    }
}

std::atomic<uint64_t> conn_counter{0};

// The answer to a checked request; false when the request gets none.
bool dispatch(const Request& r, const Control& c, JsonObj& extra, std::string& answer)
{
    // Violations come first, so even a faulty CHADD, which otherwise gets no answer, is answered
    // with an error. Canned answers are looked up after the known codes and so cannot replace
    // those.
    if (!r.violations.empty())
        answer = answer_error("invalid request: " + r.violations.front());
    else if (r.code == GSET)
        answer = answer_gset(r, c, extra);
    else if (r.code == HOP)
        answer = answer_hop(r, c, extra);
    else if (r.code == QUAR)
        answer = answer_quar(r, c, extra);
    else if (r.code == CHADD)
        return false;
    else if (auto it = c.canned.find(r.code); it != c.canned.end())
        answer = it->second;
    else
        answer = answer_error("unknown command " + std::to_string(r.code));
    return true;
}

// huge_answer: a HOP answer whose length word says 0x7ffffff0 bytes, then
// as many bytes as the client takes (up to 256 MiB), then the close.
void send_huge_answer(int fd)
{
    std::string head(8, '\0');
    put32(head, 0, 0x7ffffff0u);
    put32(head, 4, HOP);
    if (!send_all(fd, head.data(), head.size())) return;
    const std::string filler(1 << 16, 'h');
    // Sends blocks of 64 KiB, at most 4096 of them, and stops early when the client closes.
    for (size_t sent = 0; sent < (256u << 20); sent += filler.size())
        if (!send_all(fd, filler.data(), filler.size())) return;
}

// stop_reading: a new connection is never read from nor answered; it is
// held until the client closes it (or 10 minutes have passed).
void hold_unread(int fd)
{
    // POLLRDHUP reports that the client closed its side without reading from the socket, so what
    // it sent stays queued and its sends can come to block.
    pollfd p = {fd, POLLRDHUP, 0};
    for (int i = 0; i < 600 && !(p.revents & (POLLRDHUP | POLLHUP | POLLERR)); ++i) poll(&p, 1, 1000);
}

// Serves one connection: many requests, one at a time (all but instant mode).
void serve(int fd)
{
    // Tested once, when the connection starts; connections already being served are not affected
    // by a later change.
    if (control_get()->stop_reading) {
        hold_unread(fd);
        close(fd);
        return;
    }
    uint64_t conn = ++conn_counter;
    uint64_t seq = 0;
    Conn cn;
    cn.fd = fd;
    std::string peer;
    ucred cred = {};
    socklen_t credlen = sizeof cred;
    // The kernel supplies these credentials for a Unix socket, so the log does not depend on what
    // the client says about itself.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credlen) == 0)
        peer = JsonObj().snum("pid", cred.pid).num("uid", cred.uid).num("gid", cred.gid).done();
    for (;;) {
        // A fresh request per round; leaving the loop at any point closes the descriptors it still
        // holds.
        Request r;
        r.conn = conn;
        r.seq = ++seq;
        r.peer = peer;
        ReadResult rr = read_request(cn, r);
        if (rr == ReadResult::eof) break;
        check_request(r);
        // Fetched after the request has arrived, so a test may change the control file on an open
        // connection and see it applied to its next request.
        std::shared_ptr<const Control> c = control_get();
        if (rr == ReadResult::gone) {
            std::string line = request_json(r);
            line.pop_back();
            log_line(request_log_fd, line + ",\"extra\":{},\"answer\":null,\"fault\":null}");
            break;
        }
        JsonObj extra;
        std::string answer;
        bool reply = dispatch(r, *c, extra, answer);

        // Fault modes.
        std::string fault;
        // Faults touch well-formed requests that have an answer; a violation is still reported to
        // the client as such.
        bool applies = reply && (c->fault_on & fault_bit(r.code)) && r.violations.empty();
        bool close_now = false, never = false;
        long close_after = -1;
        if (applies) {
            // The request has already been carried out here: an object may be rewritten or
            // imported although the client is told of an error.
            if (c->error) {
                answer = answer_error(*c->error);
                fault = "error";
            }
            if (r.code == HOP && c->short_hop && answer.size() >= 48 && get32(answer, 4) == HOP) {
                // 47 bytes is one less than the fixed part of a HOP answer. The length word is set
                // to match, so the framing holds and the fault lies in the missing byte.
                answer.resize(47);
                put32(answer, 0, 47);
                fault = "short_hop";
            }
            if (r.code == HOP && c->bad_scanlog && get32(answer, 4) == HOP) {
                // Groups consist of four strings, so these two leave the last group incomplete
                // while the length word stays correct.
                addstr(answer, "incomplete-group");
                addstr(answer, "only-two-strings");
                put32(answer, 0, static_cast<uint32_t>(answer.size()));
                fault = "bad_scanlog";
            }
            // If several are set, close goes before never, and never before close_after. Delay and
            // dribble can be combined with them and are joined in the log, as in
            // "close_after+delay".
            if (c->close_now) { close_now = true; fault = "close"; }
            else if (c->never) { never = true; fault = "never"; }
            else if (c->close_after >= 0) { close_after = c->close_after; fault = "close_after"; }
            if (c->delay_ms > 0) fault += fault.empty() ? "delay" : "+delay";
            if (c->dribble_ms > 0) fault += fault.empty() ? "dribble" : "+dribble";
        }
        std::string line = request_json(r);
        line.pop_back();
        line += ",\"extra\":" + extra.done();
        line += ",\"answer\":" + (reply && !close_now && !never ? answer_json(answer) : std::string("null"));
        line += ",\"fault\":" + (fault.empty() ? std::string("null") : json_str(fault)) + "}";
        // Written before the answer is sent, so a test that has its answer finds the log line
        // already there.
        log_line(request_log_fd, line);
        // The request's descriptors are closed before the answer leaves, so a
        // client that sees the answer knows the daemon holds no copy.
        for (int d : r.fds) close(d);
        // Emptied so that the destructor does not close the same numbers again; by then another
        // connection may have been given them.
        r.fds.clear();
        if (!reply) continue;
        if (applies && r.code == HOP && c->huge_answer) { send_huge_answer(fd); break; }
        if (close_now) break;
        // Reads and drops what the client sends until it closes, so the client waits on a live
        // connection without an answer.
        if (never) {
            char sink[4096];
            while (recv(fd, sink, sizeof sink, 0) > 0) {}
            break;
        }
        if (applies) sleep_ms(c->delay_ms);
        size_t n = answer.size();
        // The length word still states the full size, so the client sees an answer cut off:
        // close_after=10 sends ten bytes and closes.
        if (close_after >= 0 && static_cast<size_t>(close_after) < n) n = static_cast<size_t>(close_after);
        bool ok = true;
        if (applies && c->dribble_ms > 0) {
            // Sends one byte at a time with the pause before each one but the first, so n bytes
            // take n - 1 pauses.
            for (size_t i = 0; i < n && ok; ++i) {
                if (i) sleep_ms(c->dribble_ms);
                ok = send_all(fd, answer.data() + i, 1);
            }
        } else
            ok = send_all(fd, answer.data(), n);
        // After a broken request the start of the next one is unknown, so the connection ends once
        // the error has been sent.
        if (!ok || close_after >= 0 || r.broken) break;
    }
    close(fd);
}

// ---------------------------------------------------------------- worker pool

// Every idle worker waits in accept on the shared listening socket; the one
// that takes a connection first makes sure another is left waiting, so a
// connection never waits for a thread and no hand-over between threads is
// paid per connection.
int listen_fd = -1;
std::mutex pool_mu;
// Number of workers waiting in accept or about to, including one just being started. Changed under
// pool_mu.
size_t pool_idle = 0;

void pool_worker()
{
    for (;;) {
        int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            // Out of descriptors: the connection stays in the backlog, and the short pause gives
            // others time to close instead of spinning.
            if (errno == EMFILE || errno == ENFILE) sleep_ms(10);
            else if (errno != EINTR && errno != ECONNABORTED) die("accept failed: %s", strerror(errno));
            continue;
        }
        {
            std::lock_guard<std::mutex> l(pool_mu);
            // This worker was the last idle one. The new thread is counted here, before it runs,
            // so another worker taking a connection meanwhile sees the right number and does not
            // start one too many.
            if (--pool_idle == 0) {
                ++pool_idle;
                std::thread(pool_worker).detach();
            }
        }
        serve(c);
        std::lock_guard<std::mutex> l(pool_mu);
        // Back to waiting. Workers do not end, so the pool grows to the largest number of
        // connections served at once and stays there.
        ++pool_idle;
    }
}

// ---------------------------------------------------------------- instant mode

// Instant mode serves every connection from a few event threads instead of a
// thread per connection: no fault modes, no logs, no waiting, so a loop never
// blocks except in epoll_wait, and a busy daemon pays no thread wake-up per
// request. Each thread accepts on the shared socket (EPOLLEXCLUSIVE) and keeps
// the connections it took.
bool send_nonblocking(int fd, const std::string& a)
{
    size_t done = 0;
    while (done < a.size()) {
        ssize_t k = send(fd, a.data() + done, a.size() - done, MSG_NOSIGNAL);
        if (k > 0) {
            done += static_cast<size_t>(k);
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        // The client's buffer is full: wait up to a second for room, then give the connection up
        // so that one slow reader cannot hold the loop for long.
        if (k < 0 && errno == EAGAIN) {
            pollfd p = {fd, POLLOUT, 0};
            if (poll(&p, 1, 1000) > 0) continue;
        }
        return false;
    }
    return true;
}

// One read and every whole request it completed; true when the connection
// is done with.
bool instant_service(Conn* c)
{
    // Default settings: the control file is not consulted in this mode, so there are no faults and
    // no canned answers.
    static const Control fixed;
    ssize_t got = conn_read(*c, -1);
    // Nothing to read yet (EAGAIN) keeps the connection. End of stream or an error ends it, but
    // requests already complete in the buffer are still served first.
    bool done = got == 0 || (got < 0 && errno != EAGAIN);
    for (;;) {
        Request r;
        if (!take_request(*c, r)) break;
        check_request(r);
        for (auto& v : r.violations) fprintf(stderr, "tolva_daemon: %s\n", v.c_str());
        JsonObj unused;
        std::string answer;
        bool reply = dispatch(r, fixed, unused, answer);
        for (int d : r.fds) close(d);
        r.fds.clear();
        // A failed send or a broken request ends the connection at once, without looking at what
        // else is buffered.
        if ((reply && !send_nonblocking(c->fd, answer)) || r.broken) return true;
    }
    return done;
}

// Each thread has its own epoll set with the shared listening socket in it. A connection stays in
// the set of the thread that accepted it, so its Conn needs no lock.
void instant_loop()
{
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) die("epoll_create1: %s", strerror(errno));
    epoll_event lev = {};
    lev.events = EPOLLIN | EPOLLEXCLUSIVE;
    // The null pointer marks events of the listening socket; connections carry their Conn.
    lev.data.ptr = nullptr;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, listen_fd, &lev) != 0) die("epoll_ctl: %s", strerror(errno));
    auto finish = [](Conn* c) {
        // Must precede the delete, which would take the descriptor number with it; the Conn
        // destructor does not close it.
        close(c->fd);   // also leaves the epoll set
        delete c;
    };
    epoll_event evs[64];
    for (;;) {
        int n = epoll_wait(ep, evs, 64, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) die("epoll_wait: %s", strerror(errno));
        for (int i = 0; i < n; ++i) {
            auto* c = static_cast<Conn*>(evs[i].data.ptr);
            if (c) {
                if (instant_service(c)) finish(c);
                continue;
            }
            // Accepts at most 64 before turning to the other connections. The set is
            // level-triggered, so those still waiting are reported again by the next epoll_wait.
            for (int k = 0; k < 64; ++k) {
                int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) break;
                c = new Conn;
                c->fd = fd;
                epoll_event ev = {};
                ev.events = EPOLLIN;
                ev.data.ptr = c;
                if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
                    finish(c);
                    continue;
                }
                // A client sends its request right after connecting: it is
                // often there already.
                if (instant_service(c)) finish(c);
            }
        }
    }
}

// ---------------------------------------------------------------- life cycle

void cleanup()
{
    {
        // Waits for a segment that is just being published or updated; -1 then marks it as gone.
        std::lock_guard<std::mutex> g(shm_mu);
        if (shm_id >= 0) shmctl(shm_id, IPC_RMID, nullptr);
        shm_id = -1;
    }
    if (queue_id >= 0) msgctl(queue_id, IPC_RMID, nullptr);
    if (!opt.abstract) unlink(opt.socket_path.c_str());
    if (!opt.ready_file.empty()) unlink(opt.ready_file.c_str());
}

// Waits for the signals that main blocked, so the shutdown runs as ordinary code that may take
// locks, which a signal handler must not. _exit leaves without running the destructors of globals
// that other threads still use.
void signal_thread(sigset_t set)
{
    int sig = 0;
    sigwait(&set, &sig);
    cleanup();
    _exit(0);
}

// Creates a delayed segment when due and follows language changes.
void housekeeping()
{
    auto start = std::chrono::steady_clock::now();
    bool pending = !opt.no_segment && opt.segment_delay_ms > 0;
    for (;;) {
        // Measured with the steady clock, so a change of the system time does not shift the delay.
        if (pending && std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(opt.segment_delay_ms)) {
            segment_create();
            pending = false;
        }
        auto c = control_get();
        if (!c->language.empty()) segment_set_language(c->language);
        // A language change reaches the segment about 10 ms after the file was saved; a round
        // without a change costs one stat.
        sleep_ms(10);
    }
}

// ---------------------------------------------------------------- --dumpcfg

// The configuration dump that the integrator reads: one line per setting of
// the configuration file, fields separated by ':' as
// "update:<section>:<profile>:<key>:<type>:<value>" (profile empty for the
// file's own values; a "default" line per section shows what the daemon
// would use without one), after a "file:" line that no reader needs.
int dump_config()
{
    FILE* f = fopen(opt.config_file.c_str(), "re");
    if (!f) {
        fprintf(stderr, "tolva_daemon: cannot read %s: %s\n", opt.config_file.c_str(), strerror(errno));
        return 1;
    }
    printf("file:%s\n", opt.config_file.c_str());
    auto trim = [](std::string t) {
        size_t a = t.find_first_not_of(" \t\r\n"), b = t.find_last_not_of(" \t\r\n");
        return a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
    };
    std::string section;
    char line[4096];
    while (fgets(line, sizeof line, f)) {
        std::string t = trim(line);
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;
        // A section header prints its default line at once, ahead of the section's own settings,
        // so a reader that takes the last value gets the file's.
        if (t.front() == '[' && t.back() == ']') {
            section = trim(t.substr(1, t.size() - 2));
            printf("update:%s:default:agent_enabled:bool:no\n", section.c_str());
            continue;
        }
        size_t eq = t.find('=');
        // Settings in front of the first section have no place in the output format and are
        // skipped.
        if (eq == std::string::npos || section.empty()) continue;
        std::string key = trim(t.substr(0, eq)), value = trim(t.substr(eq + 1));
        const char* type = "string";
        // Quotes are taken off and keep the type string, so "yes" in quotes is no bool. In section
        // [x], the line a = yes becomes update:x::a:bool:yes.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        else if (value == "yes" || value == "no") type = "bool";
        printf("update:%s::%s:%s:%s\n", section.c_str(), key.c_str(), type, value.c_str());
    }
    fclose(f);
    // Output is buffered, so a full disk or closed pipe may show up only here.
    return fflush(stdout) == 0 ? 0 : 1;
}

void usage()
{
    fprintf(stderr,
            "usage: tolva_daemon [--socket PATH | --abstract NAME] [--settings DIR] [--control FILE]\n"
            "  [--request-log FILE] [--event-log FILE] [--ready FILE] [--quar-fixture FILE]\n"
            "  [--language CODE] [--key-path PATH] [--instant] [--whole]\n"
            "  [--no-segment] [--segment-size N] [--segment-version N] [--segment-empty-name]\n"
            "  [--segment-uid UID] [--segment-delay MS] [--no-queue] [--queue-bytes N]\n"
            "       tolva_daemon --dumpcfg [--config FILE]\n");
    _exit(2);
}

void parse_args(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read the value as an
        // option.
        auto val = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--socket") { opt.socket_path = val(); opt.abstract = false; }
        else if (a == "--abstract") { opt.socket_path = val(); opt.abstract = true; }
        else if (a == "--settings") opt.settings_dir = val();
        else if (a == "--control") opt.control_file = val();
        else if (a == "--request-log") opt.request_log = val();
        else if (a == "--event-log") opt.event_log = val();
        else if (a == "--ready") opt.ready_file = val();
        else if (a == "--quar-fixture") opt.quar_fixture = val();
        else if (a == "--language") opt.language = val();
        else if (a == "--key-path") opt.key_path = val();
        else if (a == "--instant") opt.instant = true;
        else if (a == "--whole") opt.whole = opt.instant = true;
        else if (a == "--dumpcfg") opt.dumpcfg = true;
        else if (a == "--config") opt.config_file = val();
        else if (a == "--no-segment") opt.no_segment = true;
        else if (a == "--segment-size") opt.segment_size = strtoul(val().c_str(), nullptr, 0);
        else if (a == "--segment-version") opt.segment_version = static_cast<uint32_t>(strtoul(val().c_str(), nullptr, 0));
        else if (a == "--segment-empty-name") opt.segment_empty_name = true;
        else if (a == "--segment-uid") opt.segment_uid = strtol(val().c_str(), nullptr, 0);
        else if (a == "--segment-delay") opt.segment_delay_ms = strtol(val().c_str(), nullptr, 0);
        else if (a == "--no-queue") opt.no_queue = true;
        else if (a == "--queue-bytes") opt.queue_bytes = strtol(val().c_str(), nullptr, 0);
        else usage();
    }
    if (opt.segment_size == 0 || opt.segment_size > (1u << 20)) die("bad segment size%s");
    // sun_path holds 108 bytes on Linux. The limit leaves room for the leading NUL of an abstract
    // name or the final NUL of a path in the copies main makes.
    if (opt.socket_path.empty() || opt.socket_path.size() > 100) die("bad socket name%s");
}

// The directories above the socket's path, as the daemon's own layout has
// them (0755, owned by whoever runs it); one that cannot be made shows in
// the bind error that follows.
void make_parent_dirs(const std::string& path)
{
    // Starts behind the leading slash: "/a/b/s" makes /a and then /a/b. A directory that exists
    // makes mkdir fail, which is ignored.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0755);
}

} // namespace

int main(int argc, char** argv)
{
    parse_args(argc, argv);
    // Leaves before a log, socket, queue or segment is touched, so the dump can be taken while
    // another daemon runs.
    if (opt.dumpcfg) return dump_config();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    // Has to come before the first thread is started: threads inherit the mask, and a thread
    // without it could take the signal and end the process without cleanup.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);

    request_log_fd = open_log(opt.request_log);
    event_log_fd = open_log(opt.event_log);
    if (!opt.quar_fixture.empty()) quar_load(opt.quar_fixture);

    listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) die("cannot create the socket: %s", strerror(errno));
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    socklen_t salen;
    if (opt.abstract) {
        // sun_path[0] stays 0 from the initialisation, which is what makes the name abstract.
        memcpy(sa.sun_path + 1, opt.socket_path.data(), opt.socket_path.size());
        // Clients use the full address length, padding the name with NUL bytes.
        salen = sizeof sa;
    } else {
        make_parent_dirs(opt.socket_path);
        // A socket file left by an earlier run would make bind fail.
        unlink(opt.socket_path.c_str());
        memcpy(sa.sun_path, opt.socket_path.data(), opt.socket_path.size());
        salen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + opt.socket_path.size() + 1);
    }
    if (bind(listen_fd, reinterpret_cast<sockaddr*>(&sa), salen) != 0) {
        std::string what = (opt.abstract ? "@" : "") + opt.socket_path + ": " + strerror(errno);
        die("cannot bind the socket %s", what.c_str());
    }
    // bind applies the umask; connecting needs write permission on the file, so clients of other
    // users depend on this mode.
    if (!opt.abstract) chmod(opt.socket_path.c_str(), 0666);
    if (listen(listen_fd, 1024) != 0) die("cannot listen: %s", strerror(errno));

    if (!opt.no_queue) queue_create();
    // The segment tells clients where to connect, so it is created after listen: a client that
    // finds it can connect at once.
    if (!opt.no_segment && opt.segment_delay_ms <= 0) segment_create();

    std::thread(signal_thread, set).detach();
    if (!opt.no_queue && opt.queue_bytes <= 0) std::thread(queue_drain).detach();
    // Follows the control file and a delayed segment. Instant mode has no use for the control
    // file's faults, so there the thread is started just for a delayed segment.
    if (!opt.instant) std::thread(housekeeping).detach();
    else if (!opt.no_segment && opt.segment_delay_ms > 0) std::thread(housekeeping).detach();

    if (!opt.ready_file.empty()) {
        // The process id is written to another name and renamed, so a test waiting for the ready
        // file does not find it half written. It appears after the socket, the queue and an
        // undelayed segment.
        std::string tmp = opt.ready_file + ".tmp";
        FILE* f = fopen(tmp.c_str(), "we");
        if (!f) die("cannot write %s", tmp.c_str());
        fprintf(f, "%ld\n", static_cast<long>(getpid()));
        fclose(f);
        rename(tmp.c_str(), opt.ready_file.c_str());
    }

    if (opt.instant) {
        // Several threads can be woken for the same connection; the ones that come too late have
        // to get EAGAIN instead of blocking in accept.
        if (fcntl(listen_fd, F_SETFL, fcntl(listen_fd, F_GETFL) | O_NONBLOCK) != 0)
            die("cannot make the socket non-blocking: %s", strerror(errno));
        // One thread per processor, between 1 and 16; the count may be reported as 0 when unknown.
        // The loop starts at 1 because the main thread serves as well.
        unsigned k = std::min(16u, std::max(1u, std::thread::hardware_concurrency()));
        for (unsigned i = 1; i < k; ++i) std::thread(instant_loop).detach();
        instant_loop();
    }
    // The main thread is the first worker, so it is counted as idle before it enters the pool;
    // pool_worker subtracts it at its first connection.
    pool_idle = 1;
    pool_worker();
}
