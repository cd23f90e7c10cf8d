// terminal_posix.cpp - keys, the console and signals on Linux, macOS and
// other POSIX systems: single key reads from a terminal or a pipe, the
// pause, and the signal handling that puts the terminal back on every way
// out and holds signals back while a file is being replaced.
//
// Facts relied on: a terminal in non-canonical mode without echo hands over
// each key as soon as it is pressed; keys such as arrows arrive as escape
// sequences (ESC [ ... final, ESC O final) in one burst, while a lone Esc is
// followed by nothing for a while; a descriptor its opener left non-blocking
// answers EAGAIN while no byte is there, which is no end of input. All
// termios handling lives in the "Terminal" section and touches the settings
// only around a key read.
#include "platform.h"

#include "piped_keys.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

// ---- Escape-sequence decoding ---------------------------------------------

ByteSource makeByteSource(int (*next)(void *, int), void *context)
{
    ByteSource source;
    source.next = next;
    source.context = context;
    source.pending = -1;
    source.ended = false;
    return source;
}

static int nextSourceByte(ByteSource *source, int timeoutMs)
{
    if (source->pending >= 0) {
        const int byte = source->pending;
        source->pending = -1;
        return byte;
    }
    const int byte = source->next(source->context, timeoutMs);
    if (byte == BYTE_END) {
        source->ended = true;
    }
    return byte;
}

// Swallows the rest of a CSI (ESC [) or SS3 (ESC O) sequence: parameter and
// intermediate bytes up to one final byte. A byte that cannot belong to a
// sequence is a key of its own that came too soon; it is kept for the next
// read. However the sequence ends, it counts as one ignored key.
static int skipSequence(ByteSource *source, bool linuxConsoleFunctionKey)
{
    for (;;) {
        const int byte = nextSourceByte(source, ESC_FOLLOW_WAIT_MS);
        if (byte < 0) {
            return KEY_IGNORED;  // cut short by a pause or by end of input
        }
        if (linuxConsoleFunctionKey) {
            return KEY_IGNORED;  // ESC [ [ A .. ESC [ [ E: one letter ends it
        }
        if (byte >= 0x40 && byte <= 0x7E) {
            return KEY_IGNORED;
        }
        if (byte < 0x20 || byte > 0x3F) {
            source->pending = byte;
            return KEY_IGNORED;
        }
    }
}

int decodeTerminalKey(ByteSource *source)
{
    if (source->ended && source->pending < 0) {
        return KEY_END_OF_INPUT;
    }
    const int first = nextSourceByte(source, -1);
    if (first == BYTE_END) {
        return KEY_END_OF_INPUT;
    }
    if (first < 0) {
        return KEY_IGNORED;  // a source that gave up waiting: nothing pressed
    }
    if (first != KEY_ESC) {
        return first;
    }
    const int second = nextSourceByte(source, ESC_FOLLOW_WAIT_MS);
    if (second < 0) {
        return KEY_ESC;  // nothing followed in time (or input ended): a real Esc
    }
    if (second == '[') {
        const int third = nextSourceByte(source, ESC_FOLLOW_WAIT_MS);
        if (third < 0) {
            return KEY_IGNORED;
        }
        if (third == '[') {
            return skipSequence(source, true);
        }
        if (third >= 0x40 && third <= 0x7E) {
            return KEY_IGNORED;  // ESC [ A and the like
        }
        if (third < 0x20 || third > 0x3F) {
            source->pending = third;
            return KEY_IGNORED;
        }
        return skipSequence(source, false);
    }
    if (second == 'O') {
        return skipSequence(source, false);
    }
    // Esc followed by an ordinary byte (Alt+key, or Esc then a quick key):
    // Esc now, the byte is the next key.
    source->pending = second;
    return KEY_ESC;
}

// ---- Terminal ---------------------------------------------------------------
// The one piece of mutable state in the program: what the terminal looked
// like before a key read changed it, so that every way out can put it back,
// and (below) the signal mask to go back to after a held span.

static struct termios savedTermios;
static volatile sig_atomic_t rawModeActive = 0;
static bool platformReady = false;
static bool stdinIsTerminal = false;

// The standard streams' buffers, handed to stdio so that it does not fstat
// each descriptor on first use only to choose a buffer size.
static char inputBuffer[BUFSIZ];
static char outputBuffer[BUFSIZ];

static void restoreTerminal()
{
    if (rawModeActive != 0) {
        tcsetattr(STDIN_FILENO, TCSANOW, &savedTermios);
        rawModeActive = 0;
    }
}

// Only canonical mode and echo go: Ctrl-C still raises SIGINT, and output
// processing stays on so "\n" still starts a new line.
static void enterKeyMode()
{
    if (tcgetattr(STDIN_FILENO, &savedTermios) != 0) {
        return;
    }
    struct termios raw = savedTermios;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) {
        rawModeActive = 1;
    }
}

static void onTerminatingSignal(int signalNumber)
{
    restoreTerminal();
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);  // delivered when the handler returns: ends the process
}

static void installSignalHandler(int signalNumber, void (*handler)(int));

// Ctrl-Z: give the shell a sane terminal while we are stopped, and take key
// mode back on `fg` if a key read was in progress.
static void onStopSignal(int signalNumber)
{
    const bool wasInKeyMode = rawModeActive != 0;
    const int savedErrno = errno;
    restoreTerminal();
    signal(signalNumber, SIG_DFL);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signalNumber);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(signalNumber);  // stops here until SIGCONT
    // cppcheck-suppress unreachableCode ; raise(SIGTSTP) returns once continued
    installSignalHandler(signalNumber, onStopSignal);
    if (wasInKeyMode) {
        enterKeyMode();
    }
    errno = savedErrno;
}

static void installSignalHandler(int signalNumber, void (*handler)(int))
{
    // A signal the tool was started with ignored (nohup, a shell's background
    // job) stays ignored: whoever started it asked for that.
    struct sigaction inherited;
    if (sigaction(signalNumber, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) {
        return;
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signalNumber, &action, nullptr);
}

// A standard stream closed by whoever started the tool would be the next
// file it opens: a report could then land in a level or a section file.
// Each closed one gets /dev/null opened the other way round (read-only for
// output), so that using it still fails, with EBADF, as a closed one does.
static void occupyClosedStandardStreams()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        const int opened = open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
        // The lowest free number is this one, as the lower ones are open.
        if (opened >= 0 && opened != fd) {
            close(opened);
        }
    }
}

void platformInit()
{
    if (platformReady) {
        return;
    }
    platformReady = true;
    occupyClosedStandardStreams();
    struct termios probe;
    stdinIsTerminal = isatty(STDIN_FILENO) != 0 && tcgetattr(STDIN_FILENO, &probe) == 0;
    if (stdinIsTerminal) {
        // Unbuffered, so that poll() on the descriptor sees every byte that
        // stdio has not handed out yet, and word prompts reading through
        // stdio share the same stream position as the key reads.
        setvbuf(stdin, nullptr, _IONBF, 0);
    } else {
        setvbuf(stdin, inputBuffer, _IOFBF, sizeof inputBuffer);
    }
    // Line by line on a terminal, as stdio itself would buffer it there.
    setvbuf(stdout, outputBuffer, isatty(STDOUT_FILENO) != 0 ? _IOLBF : _IOFBF, sizeof outputBuffer);
    const int terminating[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    for (const int signalNumber : terminating) {
        installSignalHandler(signalNumber, onTerminatingSignal);
    }
    installSignalHandler(SIGTSTP, onStopSignal);
    // Past a file-size limit a write should fail and be reported, not kill
    // the process with a temp file left behind.
    signal(SIGXFSZ, SIG_IGN);
}

// Waits until standard input has a byte (or has ended) and returns
// whether it came within timeoutMs; a negative timeout waits for good.
static bool waitForInput(int timeoutMs)
{
    struct pollfd waitFor;
    waitFor.fd = STDIN_FILENO;
    waitFor.events = POLLIN;
    waitFor.revents = 0;
    int ready;
    do {
        ready = poll(&waitFor, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    return ready != 0;
}

int readInputByte()
{
    for (;;) {
        const int byte = getc(stdin);
        if (byte != EOF) {
            return byte;
        }
        if (ferror(stdin) == 0) {
            return EOF;  // the real end
        }
        if (errno == EINTR) {
            clearerr(stdin);
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Whoever started us left the input non-blocking: no byte yet
            // is no end, so wait for one the way a blocking read would.
            clearerr(stdin);
            waitForInput(-1);
            continue;
        }
        return EOF;
    }
}

static int terminalByte(void *, int timeoutMs)
{
    if (timeoutMs >= 0 && !waitForInput(timeoutMs)) {
        return BYTE_TIMEOUT;
    }
    const int byte = readInputByte();
    return byte == EOF ? BYTE_END : byte;
}

static ByteSource terminalSource = {terminalByte, nullptr, -1, false};

int readKey()
{
    platformInit();
    fflush(stdout);
    if (!stdinIsTerminal) {
        return readPipedKey();
    }
    enterKeyMode();
    const int key = decodeTerminalKey(&terminalSource);
    restoreTerminal();
    if (key == KEY_END_OF_INPUT) {
        // A terminal waiting for one key never simply runs out: its reads
        // end when it has hung up (or will not serve us any more). Nobody
        // pressed Esc, so the run ends as the hang-up signal ends it, before
        // anything more is saved. The kernel sends that signal only to the
        // session leader, which the tool started from a shell is not.
        raise(SIGHUP);
        // Still here: the hang-up signal is ignored by the caller's choice.
        // Keys will not come back, and going on would save, so stop here.
        exit(1);
    }
    return key;
}

void pauseForKey()
{
    printf("Press any key to continue . . . ");
    readKey();
    printf("\n");
    fflush(stdout);
}

// A terminal window outlives the program that runs in it: nothing to wait for.
void pauseIfConsoleClosesWithUs()
{
}

char **platformArguments(int, char **argv)
{
    return argv;
}

// ---- Signals held around a file replacement ----------------------------------

// Every signal whose default action ends or stops the process and that
// comes from outside: a replacement cut in two would leave a temp file
// behind, and the user would not learn whether the level was saved. Faults
// raised by the code itself stay deliverable (blocking them would hang or
// be ignored by the kernel), and so does SIGABRT, which abort() needs.
static sigset_t heldSignalSet()
{
    sigset_t set;
    sigfillset(&set);
    const int deliverable[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT,
                               SIGKILL, SIGSTOP, SIGCHLD, SIGCONT, SIGWINCH, SIGURG};
    for (const int signalNumber : deliverable) {
        sigdelset(&set, signalNumber);
    }
    return set;
}

static int holdDepth = 0;
static sigset_t maskBeforeHold;

void holdSignals()
{
    if (holdDepth++ == 0) {
        const sigset_t hold = heldSignalSet();
        sigprocmask(SIG_BLOCK, &hold, &maskBeforeHold);
    }
}

void releaseSignals()
{
    if (holdDepth > 0 && --holdDepth == 0) {
        sigprocmask(SIG_SETMASK, &maskBeforeHold, nullptr);
    }
}

const char *outputErrorText(int error)
{
    return strerror(error);
}

bool heldSignalWaiting()
{
    if (holdDepth == 0) {
        return false;
    }
    sigset_t pending;
    if (sigpending(&pending) != 0) {
        return false;
    }
    const sigset_t hold = heldSignalSet();
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
        // One the caller blocked before the span stays blocked after it.
        if (sigismember(&pending, signalNumber) == 1 && sigismember(&hold, signalNumber) == 1 &&
            sigismember(&maskBeforeHold, signalNumber) != 1) {
            return true;
        }
    }
    return false;
}

bool standardErrorIsTerminal()
{
    return isatty(STDERR_FILENO) != 0;
}

bool outputReadySoon(FILE *stream, int timeoutMs)
{
    struct pollfd output = {fileno(stream), POLLOUT, 0};
    for (;;) {
        const int ready = poll(&output, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // An error or hang-up is ready too: the write fails at once.
        return ready > 0;
    }
}
