/*
 * Runs the kova program from its command line to its exit status: it carries out one command,
 * prints the help or version text, predicts from a file, or serves HTTP until the listener ends.
 * Serving is split in three: the front has the listening socket and the worker threads, the Router
 * turns one stream into a request and its answer, and RouteHandlers does the work behind the
 * routes. These three hold references to one another, so Main builds them in a fixed order and
 * joins the last link before it binds the socket.
 */
#include "service/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>

#include "common/log.h"
#include "common/random.h"
#include "httpfront/front.h"
#include "modelset/modelset.h"
#include "service/request_guard.h"
#include "service/route_handlers.h"

namespace service {
namespace {

// Banner and the --version branch of Main print both texts as they stand. Nothing here derives
// them from the build, so a new release means editing them by hand.
constexpr const char* kProductVersion = "5.81";
constexpr const char* kBuildDate = "January 23, 2021";

// FrontSettings reads these variables. The help screen spells the same names out again inside its
// text, so renaming one means changing it in both places.
constexpr const char* kWorkersEnv = "KOVA_WORKER_THREADS";
constexpr const char* kLongWorkersEnv = "KOVA_LONG_WORKER_THREADS";
constexpr const char* kHeadTimeoutEnv = "KOVA_HEADER_TIMEOUT_SECONDS";
constexpr const char* kBodyTimeoutEnv = "KOVA_BODY_TIMEOUT_SECONDS";

// The build target, named the way the banner's readers know them.
constexpr const char* TargetOs() {
#if defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

// The preprocessor leaves a single return statement, so the result describes the machine the
// program was compiled for, not the one it finds itself on.
constexpr const char* TargetArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // This test has to stand before the plain __powerpc64__ one below: both byte orders define that
  // macro, and in the other order a little-endian build would report "ppc64".
  return "ppc64le";
#elif defined(__powerpc64__)
  return "ppc64";
#else
  return "unknown";
#endif
}

// "2006/01/02 15:04:05 " prefix of the standard logger, on standard error.
void StdLog(const std::string& msg) {
  // localtime_r fills the caller's own tm, whereas localtime shares one static buffer between
  // threads. The prefix takes 20 characters and a terminating null for a four-digit year, so 32
  // bytes are enough.
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = buf + msg;
  // Adds a newline only where one is missing: the banner brings its own, while the one-line
  // "listen tcp" messages do not. The empty() test comes first because back() must not be called
  // on an empty string.
  if (line.empty() || line.back() != '\n') line += '\n';
  // The whole line goes out in a single call. stdio locks the stream for each call, so output that
  // another thread writes through stdio cannot land between the prefix and the message.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The route table; the listener in front of it hands it one request at a time.
class Router : public httplib::Server {
 public:
  // process_request is a protected member of httplib::Server, and deriving from it is what makes
  // the call possible. It reads one request from the stream, routes it and writes the answer;
  // connection_closed is set for the caller when the connection must not be used again. The last
  // argument is an optional hook on the request, which is not needed here.
  bool Serve(httplib::Stream& strm, bool close_connection, bool& connection_closed) {
    return process_request(strm, close_connection, connection_closed, nullptr);
  }
  // Answers streamed in pieces stop early once this socket is gone.
  void SetListener(int fd) { svr_sock_ = fd; }
};

// A whole number from the environment within [lo, hi], else `fallback`.
size_t Setting(const char* name, size_t fallback, size_t lo, size_t hi) {
  // An unset variable and an empty one both give the fallback silently; the warning below is kept
  // for text that was set but cannot be used. The fallback itself is returned as it came, without
  // a check against lo and hi.
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old value left by some
  // earlier call would make a good number look bad.
  errno = 0;
  unsigned long long n = std::strtoull(v, &end, 10);
  // The end pointer must have reached the end of the text. With limits 1 and 4096, "64" gives 64,
  // "64x" stops at the x and is refused, "0" and "5000" are out of range, and "abc" leaves end at
  // its first letter. A refused value is replaced by the fallback, not moved to the nearest limit.
  if (errno != 0 || *end != '\0' || n < lo || n > hi) {
    kova::log::Warn(std::string("main - ") + name + ": not a number from " + std::to_string(lo) +
                    " to " + std::to_string(hi) + "; using " + std::to_string(fallback));
    return fallback;
  }
  return static_cast<size_t>(n);
}

httpfront::FrontOptions FrontSettings() {
  // The defaults are the initial values of FrontOptions itself: each field is passed to Setting as
  // its own fallback, so a field whose variable is unset or refused keeps its value. Fields not
  // named here, such as the keep-alive ones that Main reads later, are left untouched.
  httpfront::FrontOptions o;
  o.quick_workers = Setting(kWorkersEnv, o.quick_workers, 1, 4096);
  o.long_workers = Setting(kLongWorkersEnv, o.long_workers, 1, 4096);
  // Setting works on plain whole numbers, so the default is turned into seconds on the way in and
  // back into a duration on the way out. This happens even when the variable is unset, so a
  // default with a fraction of a second would lose the fraction.
  o.head_timeout = std::chrono::seconds(
      Setting(kHeadTimeoutEnv, std::chrono::duration_cast<std::chrono::seconds>(o.head_timeout).count(),
              1, 3600));
  o.body_grace = std::chrono::seconds(
      Setting(kBodyTimeoutEnv, std::chrono::duration_cast<std::chrono::seconds>(o.body_grace).count(),
              1, 3600));
  return o;
}

}  // namespace

// Sorts the arguments into one of the program's forms; the first branch that matches wins, so a
// command word is recognised before the text could be taken for a host name. Nothing is printed or
// opened here: wrong arguments to predict only set predict_usage, which Main turns into the usage
// line. A single word that matches no branch, like an empty list, leaves the defaults of
// CommandLine in place.
CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  // Help and version count only as the sole argument. With a second word the same text goes on to
  // the later branches and may end up as the host.
  if (args.size() == 1 && (args[0] == "help" || args[0] == "--help" || args[0] == "-h")) {
    cl.help = true;
  } else if (args.size() == 1 && args[0] == "--version") {
    cl.version = true;
  } else if (!args.empty() && IsCommand(args[0])) {
    // "--dir FOLDER" anywhere after the command word.
    std::vector<std::string> words;
    // Starts at 1 to skip the command word. The folder may stand before, between or after the
    // other words, and the last one given wins. A "--dir" with nothing behind it is no option
    // here: it stays in words and counts as an ordinary argument. "--dir=" with nothing after the
    // sign sets an empty folder, which Main treats for predict as staying where it is.
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--dir" && i + 1 < args.size()) {
        cl.dir = args[++i];
      } else if (args[i].rfind("--dir=", 0) == 0) {
        cl.dir = args[i].substr(6);
      } else {
        words.push_back(args[i]);
      }
    }
    // Commands other than predict get their remaining words unread, options such as --name
    // included, and RunCommand deals with them. Only predict has its positions checked here.
    if (args[0] != "predict") {
      cl.command = args[0];
      cl.command_args = words;
    } else if (words.size() == 2 || words.size() == 3) {
      cl.predict = true;
      cl.algokey = words[0];
      cl.file = words[1];
      // The conditional applies to the whole test, so the result is 1 only with a third word that
      // is not exactly "0". "1", "yes" and even "00" therefore choose the deployed copy, while "0"
      // or no third word gives 0.
      cl.usedeploy = words.size() == 3 && words[2] != "0" ? 1 : 0;
    } else {
      cl.predict_usage = true;
    }
  } else if (args.size() >= 2) {
    // Everything left with two or more words is taken as host and port; further words are ignored.
    // The host is not checked here, so a bad one shows up only when Main binds it.
    cl.host = args[0];
    try {
      size_t used = 0;
      long long p = std::stoll(args[1], &used, 10);
      // used is the number of characters stoll consumed, which exposes trailing text. "8000" gives
      // 8000; "80a" has used 2 of 3 characters and gives 0; "70000" and "-1" are outside the port
      // range and give 0 too.
      cl.port = (used == args[1].size() && p >= 0 && p <= 65535) ? static_cast<int>(p) : 0;
    } catch (...) {
      // stoll throws when the text does not begin with a number or the number does not fit in a
      // long long. Both cases end as port 0, which the help screen describes as picking a free
      // port.
      cl.port = 0;
    }
  }
  return cl;
}

// Builds the start message that Main logs through StdLog once the port is bound. The two leading
// newlines move the row of stars below the time prefix that StdLog puts in front, so the stars
// begin at the left margin.
std::string Banner(const std::string& host, int port) {
  std::string rule(102, '*');
  char line[512];
  // snprintf cuts the line off at 511 characters and still ends it with a null, so a very long
  // host name shortens the message but cannot write past the buffer.
  std::snprintf(line, sizeof line, "-->KOVA is running on %s (%s) and Listening on %s port %d",
                TargetOs(), TargetArch(), host.c_str(), port);
  std::string b = "\n\n" + rule + "\n";
  b += "KOVA is an Auto Machine Learning Technology For Data Streams INTEGRATED WITH ORVEL AND KAFKA\n\n";
  b += std::string("Product Version: ") + kProductVersion + "\n";
  b += std::string("Date Compiled: ") + kBuildDate + "\n\n";
  b += line;
  b += "\n" + rule + "\n";
  return b;
}

// Returns the text for help, --help and -h. Defaults, limits and variable names in it are typed by
// hand and not taken from the code that applies them, so a changed setting needs a matching edit
// here. The raw string ends at the first closing parenthesis directly followed by a double quote:
// the reverse order, as in (default "default"), is harmless, but that pair inside the text would
// end the string early.
std::string HelpScreen() {
  std::string stars(80, '*');
  // The title row is padded to the width of the star rows: 1 star, 20 spaces, 31 characters of
  // title, 27 spaces and 1 star make 80. Another title length needs another number of spaces.
  return stars + "\n*" + std::string(20, ' ') + "Welcome to the KOVA help screen" +
         std::string(27, ' ') + "*\n" + stars + "\n" +
         R"(
1. WHAT KOVA IS
   KOVA is a standalone automatic machine-learning engine for edge devices. It trains
   models from CSV files and Kafka streams and answers predictions locally, without a
   network connection to any training server.

2. STARTING KOVA
   [KOVA system exectuable] [host] [port]
     host  the address to listen on (default localhost; 0.0.0.0 for all interfaces)
     port  the TCP port to listen on (default 8000; a non-number picks a free port)
   kova help, kova --help, kova -h   print this screen and exit (status 255)
   kova --version                    print the version and exit (status 255)
   A port already in use by another process makes KOVA exit with status 1.
   All files (kovalogs, models, deploy, kova.db) live in the working folder.
   Settings (environment variables):
     KOVA_MODEL_PASSPHRASE           model file passphrase
     KOVA_KNOWN_HOSTS                SSH known-hosts file for remote deployment
     KOVA_MAX_MODELRUNS              largest accepted modelruns (default 1000)
     KOVA_MAX_TRAINING_FILE_BYTES    largest accepted training file (default 1073741824)
     KOVA_SELECTION                  rows that choose the model: validation (default,
                                     held out of the training rows) or test (as before)
     KOVA_LEARNERS                   learner groups a training runs when the request
                                     names none (default "default")
     KOVA_TREE_THREADS               threads of one trees training, at most the
                                     cores (default 1)
     KOVA_TEST_KILL_AT               for tests only: kill the process at a training step
     KOVA_WORKER_THREADS             threads for quick requests (default 64)
     KOVA_TRAINING_THREADS           threads of one training: its learners train at
                                     once and the threads they leave over make network,
                                     program and boosting runs at once (default: the
                                     machine's cores; 1 one after another). The drawn
                                     settings do not depend on it.
     KOVA_LONG_WORKER_THREADS        threads for trainings, optimisations, deployments
                                     and Kafka reads (default 16; more wait their turn)
     KOVA_HEADER_TIMEOUT_SECONDS     time to send a request head (default 5)
     KOVA_BODY_TIMEOUT_SECONDS       time to send a request body's first MiB, plus one
                                     second per 16 KiB sent (default 10); meanwhile the
                                     request holds no thread; then 408. A body its thread
                                     reads (chunked, after 100 Continue, past the first
                                     MiB) keeps the same pace from when it took it
     KOVA_REGISTRY_WAIT_SECONDS      longest wait for a lock another process holds on
                                     kova.db (default 30)
     KOVA_ALLOWED_ORIGINS            comma list of web origins (http://host:port) whose
                                     pages may change models; other pages' requests
                                     to /training, /orveltraining, /movetodeploy,
                                     /kovaoptimize, /orvelanomalytrainkova and the
                                     console's changes answer 403 (an Origin not the
                                     service's own, or Sec-Fetch-Site cross-site or
                                     same-site without one). Set, reading routes allow
                                     only these origins (and their own) across sites.
                                     Clients that send neither header are unaffected.
     KOVA_ALLOWED_HOSTS              comma list of further host names to answer (* any):
                                     a request naming a host other than an address,
                                     localhost, the listening host or this machine's
                                     name answers 421 (DNS rebinding)
   When no thread can be started a request is answered 503; reading routes need no
   write access to the working folder.
     KOVA_MODEL_VERSIONS             versions of each model kept on disk (default 5;
                                     the current one always)
     KOVA_MODEL_CACHE_MB             memory in MiB for opened models kept between
                                     predictions (default 256; 0 reads the file each time)
     KOVA_API_TOKEN                  optional API token; when set every route asks for
                                     it in the header X-Kova-Token or "Authorization:
                                     Bearer <token>" (a browser opens /?token=<token> once;
                                     its cookie alone changes nothing without the header
                                     X-Kova-Console or the service's own Origin)
   Requests: parameters come from the query (at most 8 KB) or, for POST with
   Content-Type application/x-www-form-urlencoded, from the body (up to 64 MB).
   Integer parameters must fit in 32 bits; anything else answers status 400. A CORS
   preflight (OPTIONS with Access-Control-Request-Method) answers 204 and runs nothing.
   [KOVA system exectuable] predict <algokey> <file.csv> [usedeploy] [--dir FOLDER]
     predicts every row of the file (inputs in "Fieldnames" order, no header) without
     a server: one line per row, the prediction or "ERROR: " and the row's error.
   Commands on a working folder, without a server (--dir FOLDER, default the current
   folder; files named on the command line are read from where the command runs; a
   server may run on the same folder meanwhile):
     kova train FILE TARGET [--name NAME] [--classify] [--task T] [--metric M]
                [--runs N] [--learners L] [--timebudget S] [--seed S] [--verbose]
                                     trains as POST /api/v1/trainings and prints
                                     {"name", "version", "model", "metric", "score"};
                                     on a terminal a progress line replaces the log
                                     lines (--verbose keeps them)
     kova models [--json]            the models as a table (or as JSON)
     kova export NAME FORMAT [--model CANDIDATE] [--out FILE]
                                     the model as /api/v1/models/<name>/export gives it
   Exit status of the commands: 0 done, 1 failed, 2 a predict row failed, 64 wrong
   arguments (the usage is printed; nothing is served).

3. PLATFORMS
   Operating systems: Linux, Windows, FreeBSD, OpenBSD, Solaris, Darwin, DragonFly, NetBSD
   Chip architectures: 386, amd64, arm, arm64, ppc64, ppc64le

4. TRAINING: /training
   /training?csvfile=<path>&depvar=<column>&modelruns=<n>&classify=<0|1>&deploy=<0-3>
            &kovaremoterootpath=<remote root folder>&credsfile=<credentials file>
     csvfile             path of the training CSV file; a relative path is read from the
                         working folder. It must be a regular file. The first column of
                         every row is a row identifier (a date, a name...) and is never
                         an input; every other cell must be a finite number. Column
                         names must differ, the dependent variable's also in letter
                         case, and hold no comma.
     depvar              name of the dependent-variable column (letter case ignored)
     modelruns           model runs per learner, each with random settings (1 to
                         KOVA_MAX_MODELRUNS)
     classify            0 regression, any other value 0/1 classification (the
                         dependent variable must then hold only 0 and 1, both)
     deploy              0 keep in the models folder, 1 copy to the local deploy folder,
                         2 upload to the remote deploy folder, 3 upload to the remote
                         models folder (over SFTP)
     kovaremoterootpath  root folder of KOVA on the remote machine
     credsfile           SFTP credentials file: lines "FTPHost:<host>:", "FTPPort:<port>:",
                         "FTPUser:<user>:" and "FTPPass:<password>:" in any order (the
                         value stands between the first and the second colon)
     metric              (optional) what "best" means when the learners' models are
                         compared on the test rows: for regression fa (forecast
                         accuracy, the default), r2, rmse or mae; for classification
                         accuracy (the default), logloss or auc. Any other text answers
                         status 400 before training. /orveltraining takes it too.
     learners            (optional) comma list of learner groups: default (the standard
                         learners), trees (gradient-boosted trees), formulas (a
                         formula found by symbolic regression, regression only); e.g.
                         learners=default,trees. Without it KOVA_LEARNERS decides, else
                         default. An unknown name answers status 400 before training.
                         /orveltraining and the console's trainings take it too.
     timebudget          (optional) seconds the training may spend (a decimal number above 0):
                         once they have passed no learner starts a new run, each keeps
                         the best run it made, and every learner makes its first run;
                         runs under way end after their current generation, round or
                         epoch with the best they have. A learner that starts
                         while others have yet to start may spend an even share
                         of the time left, so every learner gets a turn; when
                         one ends, those still running share what it left.
                         The record is unchanged; the leaderboard's Runs and the log
                         say how many runs each learner made. A bad value answers
                         status 400 before training. /orveltraining and /console/train
                         take it too.
     seed                (optional) a whole number of at most 19 digits: every setting
                         is drawn from it instead of the clock, so the same request on
                         the same file trains the same models. A bad value answers
                         status 400 before training. /orveltraining and /console/train
                         take it too.
     idcolumn            (optional) first (default: the first column is the row
                         identifier), none (no identifier: "Fieldnames" begins with
                         "row", rows numbered from 1) or a column's name.
     ignore              (optional) comma list of columns that are neither inputs nor
                         identifier. The log names the inputs when either key is given.
     split               (optional) tail (default: the last quarter tests), shuffle (a
                         quarter drawn from the seed tests) or stratified (classify=1:
                         each class gives a quarter). /orveltraining and /console/train
                         take these three keys too.
   The file's separator (, ; or tab) is found from its header; quoted fields, a UTF-8
   byte-order mark and CRLF or CR line ends are read. Empty, NA, N/A, NaN, null and ?
   cells are missing: an input takes its column's mean over the training rows, a row
   without a target is left out (both logged). Test rows that cannot rank models (one
   class only; no non-zero actual under fa; a constant target under r2) are refused
   with a cause that suggests split=shuffle.
   Column kinds (from the training rows): numbers; dates (YYYY-MM-DD, a date other than
   the identifier becomes <name>_year, _month, _weekday); other text is a category,
   one 0/1 feature per frequent level plus (other) and (missing). A text column of one
   text or of a text per row is left out (logged). Such a model keeps "Inputschema" in
   its record and predicts from the same kind of values (text, dates, blanks).
   classify=1 with two labels other than 0 and 1 (text or numbers) trains them as
   classes 0 and 1 ("Classes" in the record); /sarvopredict then answers "Class" as
   written and "Probabilities" of each label.
   The choice: a seeded fifth of the training rows (validation rows) ranks runs and
   learners, classifiers all at the 0.5 boundary; the test rows only judge the chosen
   model, so "Forecastaccuracy", the leaderboard and the test results describe rows
   it was never fitted or chosen on. KOVA_SELECTION=test chooses on the test rows as
   earlier versions did.
   The file needs at least 4 data rows: the first 75% train, the rest test.
   Answer: the request echo, then the model's JSON record; its "Algokey" names the model
   for the other calls. "Forecastaccuracy" is the mean over the test rows with a
   non-zero actual of 1 - |actual - predicted| / actual (terms above 1 left out; -1 when
   none counts): 1 is perfect, higher is better. Failures answer the echo, then
   {Error: <text>} with the cause appended. A training replaces all files of its key in
   one step at its end (a crash leaves the old or the new set, never a mix); a second
   training of the same key waits for the first. Model, description, test-results and
   deploy files are created with mode 0600. A model whose
   test predictions are not finite, or constant (a classifier answering one class for
   every row), is chosen only when every learner's model is.

5. PREDICTION: /sarvopredict
   /sarvopredict?algokey=<key>&inputdata=<v1,v2,...>&usedeploy=<0|1>
     inputdata  comma-separated input values in the order of the record's "Fieldnames"
                (without the first, identifier, column). A value that is not a plain
                decimal number (hexadecimal is not), a prediction that overflows,
                or more values than the model takes, answers an error naming the
                value's position and the count the model takes. A model with an
                "Inputschema" takes text for categories, dates as written and blanks
                (or NA) for missing values; an unseen category still predicts.
     usedeploy  0 use the models folder, 1 use the deployed copy
   Many inputs: send the keys as a POST form body instead of the query.

6. MODEL INFORMATION: /algoinfo?algokey=<key>&usedeploy=<0|1>

7. DEPLOYMENT: /movetodeploy?algokey=<key>&mode=<1|2|3>&credsfile=<file>&kovaremoterootfolder=<folder>
     mode 1 copies into the local deploy folder, mode 2 uploads to the remote deploy
     folder and mode 3 to the remote models folder over SFTP. Answers {Deploy:<mode>},
     or {Error:<text>}.

8. MODEL LIST: /getalgokeys?algokey=all

9. OPTIMISATION: /kovaoptimize
   /kovaoptimize?algokey=<key>&ismin=<0|1>&constraints=<text>&stretchbounds=<n>
                &a1constype=<1-3>&epsilon=<n>&timeout=<s>&usedeploy=<0|1>
     Searches the model's inputs, within bounds from its training data and the
     constraints, for the inputs that minimise (ismin=1) or maximise its prediction.
     constraints    Best (the data's own bounds), or name:min:max pieces separated by
                    commas, each naming an input column; an empty or "none" bound keeps
                    the data's, e.g. constraints=RM:6:7,LSTAT:none:10
     a1constype     1 bounds min..max, 2 min-std..max+std, 3 stretched by stretchbounds
     stretchbounds  percent, for a1constype 3
     epsilon        percent around the best first-phase value searched in the second
                    phase (kept inside the bounds); default 10
     timeout        seconds allowed for reading the model record (default 120; 0 no
                    limit)
     usedeploy      0 use the models folder, 1 use the deployed copy

10. BATCH PREDICTION: /sarvopredictbatch?algokey=<key>&usedeploy=<0|1>  (POST)
     body: CSV, one row of inputs per line in "Fieldnames" order (no header), or a
     JSON array of arrays. Answer: a JSON array with one entry per row, in order:
     the prediction as /sarvopredict rounds it, or {"ERROR":"..."} for a bad row.
     At most KOVA_MAX_BATCH_ROWS rows (default 1000000; more answer status 413).

11. HEALTH AND METRICS: /health answers 200 while KOVA serves; /metrics gives
     requests and latency per route and status, trainings, model cache figures,
     threads and resident memory in the Prometheus text format.

12. OPERATOR CONSOLE (additions)
   Open http://<host>:<port>/ in a browser: the models, each model's leaderboard, charts,
   formula or coefficients and input importance, a predict form, the running trainings
   with progress and cancel, and a form to start a training. Its JSON routes:
     /models                  the stored models
     /leaderboard?algokey=<k> every learner of the last training with its scores
     /explain?algokey=<k>     formula / coefficients / layout / trees, test rows, input
                              importance; &model=<candidate> explains any candidate of
                              the training (e.g. model=<stem>_jsongp) instead of the chosen
                              (a formula model: the formula as infix, Python, C and
                              LaTeX, and its front: size, test-row RMSE and text of each)
     /jobs                    running and recent trainings with progress
     /jobs/cancel?id=<n>      POST with header X-Kova-Console: stop at the next run boundary
     /console/train, /console/deploy   POST with header X-Kova-Console (/console/train
                              takes learners, metric, timebudget and seed as /training does,
                              and name as /api/v1/trainings does)

13. JSON API: /api/v1 (additions; described by GET /api/v1/openapi.json)
   JSON in and out; every error answers {"error": {"code": ..., "message": ...}} with
   its status: 400 bad_request, 404 not_found, 409 conflict, 413 too_large,
   500 internal, 503 busy. A model's name is its algorithm key (e.g. sales_json).
     GET    /api/v1/models                  the models with a description file
     GET    /api/v1/models/<name>           inputs (name, kind), target, metric,
                                            score and leaderboard
     DELETE /api/v1/models/<name>           removes the description file: no route
                                            predicts with the model any more (changes
                                            state; 409 while the API trains it)
     GET    /api/v1/models/<name>/export?format=xgboost|json|onnx|python|c[&model=<candidate>]
                                            trees in XGBoost's JSON model format; linear
                                            and ridge as intercept and coefficients (json)
                                            or ONNX (float64, input X, output Y); program
                                            models as NumPy predict(X) (python) or C
                                            kova_predict(x) (c)
     GET    /api/v1/models/<name>/versions  the kept versions (every committed training,
                                            numbered), which one is current
     POST   /api/v1/models/<name>/versions/<n>/promote
                                            version n becomes current for every route in
                                            one step (rollback; changes state; 409 while
                                            a training of the model runs)
     POST   /api/v1/models/<name>/predict   rows by input name: [{"x1": 1, ...}],
                                            {"records": [...]}, {"columns": [...],
                                            "data": [[...]]}, {"dataframe_records": ...},
                                            {"dataframe_split": ...} or {"inputs": named
                                            columns or records}. Every input and no other
                                            name. Answer {"model", "version",
                                            "predictions"} at full precision; classifiers
                                            answer the class and "probabilities".
     POST   /api/v1/trainings               {"csvfile" (or "file"), "depvar" (or
                                            "target"), "modelruns" (default 1),
                                            "classify" or "task", "metric", "learners",
                                            "timebudget", "seed", "name" (letters, digits,
                                            _ and -, ending in _json; default the file's
                                            stem + _json)}: answers 202 and
                                            {"id", "name"} at once and trains on the long
                                            requests' threads (changes state; 409 while a
                                            training of that model runs, 503 when no
                                            thread can take it)
     GET    /api/v1/trainings/<id>          state (queued, running, done, failed,
                                            cancelled), progress 0..1, error, and once
                                            done version, model and leaderboard
     GET    /api/v1/trainings/<id>/events   server-sent events (text/event-stream): the
                                            state at once and at each change ("progress"),
                                            the last named done, failed or cancelled
     DELETE /api/v1/trainings/<id>          cancels at the next run boundary (changes
                                            state; 409 when it has finished)
   Settings:
     KOVA_API_MAX_ROWS               most rows of one prediction request (default
                                     100000; more answer 413)
)";
}

// Carries the program from arguments to exit status. The early returns are ordered by how much
// they need: usage errors and commands leave before the log folder is made, help, version and
// predict leave after it, and only the server goes through recovery and seeding below. Main itself
// has no return of 0, so a status of 0 can only come from RunCommand or PredictCommand.
int Main(int argc, char** argv) {
  using kova::log::Warn;
  // Drops the program name, so args[0] in ParseCommandLine is the first word the user typed. This
  // relies on argv[0] being present.
  std::vector<std::string> args(argv + 1, argv + argc);
  CommandLine cl = ParseCommandLine(args);
  if (cl.predict_usage) {
    std::fputs("usage: kova predict <algokey> <file.csv> [usedeploy] [--dir FOLDER]\n", stderr);
    return kExitUsage;
  }
  // Commands keep standard output for their result alone.
  int predictions_fd = -1;
  if (cl.predict || !cl.command.empty()) {
    // The order matters: dup first keeps a descriptor for the real standard output, then dup2
    // points descriptor 1 at standard error. From here on ordinary printing, log lines included,
    // goes to standard error, and only what is written to predictions_fd reaches the caller's pipe
    // or file. With dup2 first, the original output would be lost.
    predictions_fd = ::dup(STDOUT_FILENO);
    if (predictions_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 1;
  }
  // The folder is handed over as an argument because this call comes before the chdir below, which
  // serves predict alone. The log folder has not been made at this point either.
  if (!cl.command.empty()) return RunCommand(cl.command, cl.command_args, cl.dir, predictions_fd);
  if (cl.predict) {
    // Has to happen before the chdir. Started in /a with data.csv and --dir /b, the file meant is
    // /a/data.csv; a relative name looked up after the change of folder would mean /b/data.csv.
    cl.file = Absolute(cl.file);
    if (!cl.dir.empty() && ::chdir(cl.dir.c_str()) != 0) {
      std::fputs(("kova: cannot work in the folder " + cl.dir + ": " + std::strerror(errno) + "\n").c_str(), stderr);
      return 1;
    }
  }
  // Comes after the chdir, so that with predict and --dir the folder for the logs is made in the
  // chosen working folder. A failed mkdir, which includes a folder that already exists, gives a
  // warning and the start goes on.
  if (::mkdir(writelogs::kLogFolder, 0755) != 0) {
    Warn(std::string("main - mkdir ") + writelogs::kLogFolder + ": " + std::strerror(errno));
  }
  // Written for help, --version and predict as well as for the server, since those are told apart
  // only further down. The log folder must have been dealt with before the first of these calls.
  writelogs::Writekovalogs("Starting KOVA");
  writelogs::Writekovalogs("KOVA successfully started");

  if (cl.help) {
    kova::log::Out(HelpScreen());
    return 255;  // exit status -1
  }
  if (cl.version) {
    kova::log::Out(std::string("KOVA ") + kProductVersion + " (" + kBuildDate + ")\n");
    return 255;  // as for help: nothing was served
  }
  // Leaves before the recovery and the seeding that follow, which belong to the start of a server.
  // The result goes to the descriptor saved above, because standard output now leads to standard
  // error.
  if (cl.predict) return PredictCommand(cl.algokey, cl.file, cl.usedeploy, predictions_fd);

  // Trainings that a kill interrupted: finish or discard them before serving.
  modelset::RecoverAll();
  // Each training seeds its learners' streams from the process-wide source: a fresh
  // start must not repeat the last one's draws.
  kova::ProcessRandom().Seed(kova::NowNanos());

  // Declared before the server and the front on purpose of lifetime: the routes keep a reference
  // to the store and the front's callback keeps one to the server. Locals are destroyed in reverse
  // order, so the front goes first, then the server, and the store last.
  RouteHandlers store;
  const httpfront::FrontOptions options = FrontSettings();
  Router server;
  // Only for the Keep-Alive header of the answers: the front enforces both.
  server.set_keep_alive_max_count(options.keep_alive_max);
  server.set_keep_alive_timeout(
      std::chrono::duration_cast<std::chrono::seconds>(options.keep_alive_timeout).count());
  // 64 shifted left by 20 bits is 67108864 bytes, or 64 MiB. This is the limit that holds for the
  // bodies WithBody collects in memory, and the help screen states it for form posts, so the two
  // should change together.
  server.set_payload_max_length(64ull << 20);
  // httplib calls this when a route handler throws, so one failing request becomes a logged 500
  // answer. The body has the same {Error: ...} form that the help screen gives for failures.
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                   std::exception_ptr ep) {
    std::string what = "unknown error";
    try {
      // An exception_ptr cannot be read directly, so the exception is thrown again and caught by
      // type. A std::exception supplies its own text; anything else, or an empty pointer, keeps
      // "unknown error".
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    kova::log::Err("server - " + what);
    res.status = 500;
    res.set_content("{Error: " + what + "}", "text/plain");
  });
  // Takes cl.host besides the environment because the listening host is one of the names that,
  // according to the help screen, requests may use without being listed in KOVA_ALLOWED_HOSTS.
  InstallRequestGuard(server, GuardSettings::FromEnvironment(cl.host));
  // httplib keeps its handlers in plain lists without a lock and tries them in the order they were
  // added. All of them must therefore be registered before front.Run lets requests in.
  RegisterRoutes(server, store);
  RegisterApiRoutes(server, store);
  // httplib calls this handler for answers with a status of 400 or more, including those a route
  // or the exception handler set itself. The return value says whether AnswerApiError has dealt
  // with the answer; Unhandled leaves it as it was. Naming HandlerWithResponse selects the kind of
  // handler whose return value counts.
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request& req, httplib::Response& res) {
        return AnswerApiError(req, res) ? httplib::Server::HandlerResponse::Handled
                                        : httplib::Server::HandlerResponse::Unhandled;
      }));

  // The front passes each stream to the callback, which runs it through the Router's tables, so
  // httplib's own accept loop and thread pool stay out of use. The callback's result and
  // connection_closed travel back unchanged. IsLongRoute is the test by which trainings and other
  // slow paths are told from quick ones, matching the two worker counts in options.
  httpfront::Front front(
      options,
      [&server](httplib::Stream& strm, bool close_connection, bool& connection_closed) {
        return server.Serve(strm, close_connection, connection_closed);
      },
      IsLongRoute);
  // Closes the circle: the routes need the store, the front needs the server that has those
  // routes, and the store needs the front to start long work of its own. The store had to be built
  // first, so it gets this link afterwards, but before Run, when a request could already ask for
  // it. The result of SubmitLong is passed back to the store's caller.
  store.set_long_runner([&front](std::function<void()> task) { return front.SubmitLong(std::move(task)); });
  // Binding is a step apart from Run, so a port that is already taken is reported and ends the
  // program with status 1 before the banner claims to be listening.
  auto port = front.Bind(cl.host, cl.port);
  if (!port) {
    StdLog("listen tcp " + cl.host + ":" + std::to_string(cl.port) + ": bind: " + port.message());
    return 1;
  }
  // The descriptor exists only once Bind has succeeded, and it has to be set before Run, since the
  // first request may already want a streamed answer.
  server.SetListener(front.listen_fd());
  StdLog(Banner(cl.host, cl.port));
  // Blocks for as long as the service runs. Both ways of coming back, with an error or without
  // one, are logged in the same form and end with status 1, so a supervising script cannot tell
  // them apart by the status and has to look at the log line.
  auto served = front.Run();
  StdLog("listen tcp " + cl.host + ":" + std::to_string(cl.port) + ": " +
         (served.ok() ? std::string("server stopped") : served.message()));
  return 1;
}

}  // namespace service
