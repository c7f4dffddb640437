// The benchmark: sets of rows, each row one figure measured as the median of several runs and,
// where a reference program exists, its ratio to that program measured in the same run, run by
// run in turn. A row may carry a target; the program ends with status 1 when one is missed.
//
// A set of rows registers itself with a Bench::Rows object at namespace scope; later work adds
// its own file of rows.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace Bench {

struct Figure {
    QString name;
    double value = 0;                 // the median
    QString unit;                     // "ms", "s", "x", ...
    QString reference;                // the reference program, "" when none
    std::optional<double> ratio;      // the program's time over the reference's, from the same runs
    QString target;                   // the target's text, "" when none
    std::optional<bool> met;          // whether the target is met

    Figure(QString name, double value, QString unit) : name(std::move(name)), value(value), unit(std::move(unit)) {}
    // The same with a target and whether it is met.
    Figure& withTarget(QString text, bool isMet) {
        target = std::move(text);
        met = isMet;
        return *this;
    }
};

class Context {
public:
    // A folder of the benchmark's own, removed at the end.
    QString scratch() const;
    // This program, for figures measured as whole processes (its tasks, see Task).
    QString self() const;
    void add(const Figure& figure);
    const std::vector<Figure>& figures() const { return figures_; }

private:
    friend int run(int argc, char** argv);
    QString scratch_;
    QString self_;
    std::vector<Figure> figures_;
};

// A set of rows; sets run in the order of their names.
struct Rows {
    Rows(const char* name, std::function<void(Context&)> body);
};

// A task this program runs when started as "<program> task <name> <arguments>", so that it can
// be timed as a whole process against a reference program; its result is its exit status.
struct Task {
    Task(const char* name, std::function<int(const QStringList& arguments)> body);
};

double median(std::vector<double> values);
// Seconds since an arbitrary start, monotonic.
double now();
// Seconds that one run of the program takes from its start to its end (output discarded); a
// negative value when it cannot be started or fails.
double timeProcess(const QStringList& command);

// The medians of the program and of the reference over `runs` runs in turn (A B A B ...), and the
// median of the run-by-run ratios program/reference.
struct Paired {
    double program = 0;
    double reference = 0;
    double ratio = 0;
    bool ok = true;
};
Paired timePaired(const QStringList& program, const QStringList& reference, int runs);

int run(int argc, char** argv);

}  // namespace Bench
