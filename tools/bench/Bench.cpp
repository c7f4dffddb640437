/*
 * Runs the benchmark's registered sets of rows and prints their figures as a table, or runs one
 * named task as a plain process. Registration objects at namespace scope fill two maps before
 * main, and run() later walks them. Each set adds its figures to the one Context that all sets
 * share, and the exit status comes from those figures after the table is printed. The timing
 * helpers are for the bodies of the sets: timeProcess measures one child process, and timePaired
 * builds on it to compare two.
 */
#include "Bench.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/SystemLogger.h"

extern char** environ;

namespace Bench {

namespace {

// Created on first use, because Rows objects in other source files may be constructed before any
// global of this one. The map is never destroyed. Its order is that of the text, so a set named
// "10 x" would run before "8 backlog".
std::map<QString, std::function<void(Context&)>>& rowSets() {
    static auto* sets = new std::map<QString, std::function<void(Context&)>>;
    return *sets;
}

std::map<QString, std::function<int(const QStringList&)>>& tasks() {
    static auto* all = new std::map<QString, std::function<int(const QStringList&)>>;
    return *all;
}

QString number(double value) {
    if (value >= 100) return QString::number(value, 'f', 0);
    if (value >= 10) return QString::number(value, 'f', 1);
    if (value >= 1) return QString::number(value, 'f', 2);
    return QString::number(value, 'g', 3);
}

void print(const std::vector<Figure>& figures) {
    const QStringList header = {"figure", "median", "reference", "ratio", "target"};
    std::vector<QStringList> rows{header};
    for (const Figure& f : figures) {
        QString target;
        if (!f.target.isEmpty()) target = f.target + (f.met.value_or(false) ? " met" : " MISSED");
        rows.push_back({f.name, number(f.value) + " " + f.unit, f.reference,
                        f.ratio ? number(*f.ratio) : QString(), target});
    }
    // Each column is as wide as its longest cell, the header included, plus two spaces; the
    // padding after the last cell is trimmed off.
    std::vector<qsizetype> widths(header.size(), 0);
    for (const QStringList& row : rows)
        for (qsizetype i = 0; i < row.size(); ++i) widths[size_t(i)] = std::max(widths[size_t(i)], row[i].size());
    for (const QStringList& row : rows) {
        QString line;
        for (qsizetype i = 0; i < row.size(); ++i) line += row[i].leftJustified(widths[size_t(i)] + 2);
        std::printf("%s\n", qPrintable(line.trimmed()));
    }
}

}  // namespace

QString Context::scratch() const { return scratch_; }
QString Context::self() const { return self_; }
void Context::add(const Figure& figure) {
    figures_.push_back(figure);
    // Progress goes to standard error, so standard output holds just the table.
    std::fprintf(stderr, "bench: %s\n", qPrintable(figure.name));
}

Rows::Rows(const char* name, std::function<void(Context&)> body) { rowSets()[QString::fromUtf8(name)] = std::move(body); }

Task::Task(const char* name, std::function<int(const QStringList&)> body) { tasks()[QString::fromUtf8(name)] = std::move(body); }

// Takes a copy, so the caller's order survives the sort. An even count averages the middle two:
// {4, 1, 3, 2} gives 2.5. No values give 0.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double timeProcess(const QStringList& command) {
    std::vector<QByteArray> arguments;
    for (const QString& argument : command) arguments.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    // These pointers lead into the buffers of `arguments`, which must stay unchanged until the
    // spawn. The command needs at least one element, as argv[0] names the program.
    for (QByteArray& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const double start = now();
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    const double seconds = now() - start;
    // An end by a signal or a non-zero status gives -1, so a quick failure can't pass for a quick
    // run.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

Paired timePaired(const QStringList& program, const QStringList& reference, int runs) {
    Paired paired;
    // One run of each first, not counted: caches warm alike for both.
    paired.ok = timeProcess(program) >= 0 && timeProcess(reference) >= 0;
    std::vector<double> a, b, ratios;
    for (int i = 0; i < runs && paired.ok; ++i) {
        const double x = timeProcess(program);
        const double y = timeProcess(reference);
        paired.ok = x > 0 && y > 0;
        a.push_back(x);
        b.push_back(y);
        // The ratio is taken per pair, so a slow spell of the machine that hits both runs cancels
        // out. It can differ from the ratio of the medians: 10, 20, 30 against 10, 10, 30 has
        // ratios 1, 2, 1 and so median 1, while the medians 20 and 10 would give 2.
        ratios.push_back(x / y);
    }
    paired.program = median(a);
    paired.reference = median(b);
    paired.ratio = median(ratios);
    return paired;
}

int run(int argc, char** argv) {
    // Tasks run before the application object and the scratch folder exist, so a timed task
    // doesn't pay for either.
    if (argc >= 3 && QByteArray(argv[1]) == "task") {
        const auto task = tasks().find(QString::fromLocal8Bit(argv[2]));
        if (task == tasks().end()) return 2;
        QStringList arguments;
        for (int i = 3; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
        return task->second(arguments);
    }
    QCoreApplication application(argc, argv);
    QTemporaryDir scratch(QDir::tempPath() + "/kelvora-bench-XXXXXX");
    if (!scratch.isValid()) return 1;
    // Every path of the system lies under the scratch folder, and no line is logged.
    qputenv("KELVORA_ROOT", QFile::encodeName(scratch.path()));
    SystemLogger::instance().setLogLevel(LogLevelNone);
    Context context;
    context.scratch_ = scratch.path();
    context.self_ = QCoreApplication::applicationFilePath();
    const QStringList only = application.arguments().mid(1);
    // An argument must equal a set's whole name, spaces included, so "8 backlog" has to be quoted
    // in a shell.
    for (const auto& [name, body] : rowSets()) {
        if (only.isEmpty() || only.contains(name)) body(context);
    }
    print(context.figures());
    for (const Figure& figure : context.figures()) {
        // A figure without a target has an empty `met`, which does not equal false and so never
        // fails the run.
        if (figure.met == false) return 1;
    }
    return 0;
}

}  // namespace Bench
