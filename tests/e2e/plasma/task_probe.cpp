// Reports how Plasma's task manager sees the session it runs in, as one JSON object on standard
// output:
//   task_probe <launcher url> <windows> <seconds>
// "tasks": every row of a TasksModel that has the launcher url pinned, as the icons-only task
//   manager sets it up (launchers not kept apart, no grouping): which entry each window was given;
// "kwin": every normal window as KWin holds it (resourceClass, resourceName, desktopFileName), read
//   by a KWin script that sends its findings back over the session bus;
// "direct": what TaskManager::windowUrlFromMetadata gives for each of those windows, called with
//   the names the session's task model passes (on Wayland the app_id and the resourceName, on X11
//   the WM_CLASS class and instance) and once more without the second name;
// "freshTasks": the same rows from a second TasksModel made only once the windows are there, which
//   tells a model that followed a window from its start apart from one that sees it whole.
// "launch", with "launch" as a fourth argument: the probe itself starts the pinned launcher, as a
//   click on it in Plasma's task manager does (through KIO, with the entry's startup
//   notification), and reports in ms after that request when the task model first and last held
//   a startup task, the launch feedback that KWin keeps, when the new window's task appeared and
//   when it first was the active one. With PAVRIN_LAUNCH_SETTLED set, it creates that file a
//   while after the window's task appeared, for the session to open another window only then;
//   with PAVRIN_LAUNCH_AFTER_WINDOWS, it launches once the model holds that many window tasks.
// It waits for the given number of window tasks and then lets the task model settle before it
// reads; without them within the given seconds it prints what it has and exits 2.

#include <taskmanager/abstracttasksmodel.h>
#include <taskmanager/tasksmodel.h>
#include <taskmanager/tasktools.h>

#include <KSharedConfig>

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPersistentModelIndex>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <utility>

namespace {

constexpr int settle_ms = 3000;
const QString report_path = QStringLiteral("/pavrin/probe");
const QString report_interface = QStringLiteral("org.pavrin.TaskProbe");

// The KWin script: the names of every normal window, handed to the probe's report method.
const char* const kwin_script = R"(
const windows = workspace.windowList().filter(w => w.normalWindow).map(w => ({
    uuid: w.internalId.toString(), pid: w.pid, caption: w.caption,
    resourceClass: w.resourceClass, resourceName: w.resourceName,
    desktopFileName: w.desktopFileName}));
callDBus("%1", "%2", "%3", "report", JSON.stringify(windows));
)";

// Receives the KWin script's one call and hands its JSON text on.
class ReportReceiver : public QDBusVirtualObject {
  public:
    explicit ReportReceiver(std::function<void(const QString&)> on_report)
        : on_report_(std::move(on_report))
    {
    }

    QString introspect(const QString& /*path*/) const override
    {
        return QStringLiteral("<interface name=\"%1\"><method name=\"report\">"
                              "<arg name=\"json\" type=\"s\" direction=\"in\"/>"
                              "</method></interface>")
            .arg(report_interface);
    }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.member() != QStringLiteral("report") || message.arguments().size() != 1) {
            return false;
        }
        connection.send(message.createReply());
        on_report_(message.arguments().constFirst().toString());
        return true;
    }

  private:
    std::function<void(const QString&)> on_report_;
};

QJsonArray task_rows(const TaskManager::TasksModel& model)
{
    using Roles = TaskManager::AbstractTasksModel::AdditionalRoles;
    QJsonArray rows;
    for (int row = 0; row < model.rowCount(); ++row) {
        const QModelIndex index = model.index(row, 0);
        rows.append(QJsonObject{
            {QStringLiteral("isWindow"), index.data(Roles::IsWindow).toBool()},
            {QStringLiteral("title"), index.data(Qt::DisplayRole).toString()},
            {QStringLiteral("isLauncher"), index.data(Roles::IsLauncher).toBool()},
            {QStringLiteral("appId"), index.data(Roles::AppId).toString()},
            {QStringLiteral("appName"), index.data(Roles::AppName).toString()},
            {QStringLiteral("launcherUrl"),
             index.data(Roles::LauncherUrlWithoutIcon).toUrl().toString()},
            {QStringLiteral("pid"), index.data(Roles::AppPid).toInt()},
        });
    }
    return rows;
}

bool has_startup_task(const TaskManager::TasksModel& model)
{
    for (int row = 0; row < model.rowCount(); ++row) {
        if (model.index(row, 0).data(TaskManager::AbstractTasksModel::IsStartup).toBool()) {
            return true;
        }
    }
    return false;
}

QModelIndex launcher_row(const TaskManager::TasksModel& model, const QUrl& launcher)
{
    using Roles = TaskManager::AbstractTasksModel::AdditionalRoles;
    for (int row = 0; row < model.rowCount(); ++row) {
        const QModelIndex index = model.index(row, 0);
        if (index.data(Roles::IsLauncher).toBool() &&
            index.data(Roles::LauncherUrlWithoutIcon).toUrl() == launcher) {
            return index;
        }
    }
    return {};
}

int window_tasks(const TaskManager::TasksModel& model)
{
    int windows = 0;
    for (int row = 0; row < model.rowCount(); ++row) {
        if (model.index(row, 0).data(TaskManager::AbstractTasksModel::IsWindow).toBool()) {
            ++windows;
        }
    }
    return windows;
}

QList<QPersistentModelIndex> window_rows(const TaskManager::TasksModel& model)
{
    QList<QPersistentModelIndex> rows;
    for (int row = 0; row < model.rowCount(); ++row) {
        const QModelIndex index = model.index(row, 0);
        if (index.data(TaskManager::AbstractTasksModel::IsWindow).toBool()) {
            rows.append(index);
        }
    }
    return rows;
}

// When the launch feedback began and ended, when the launched window's task appeared and when it
// was first the active one, in ms after the launch was asked for; -1 for what did not happen.
// The launched window is the first window task that the model did not hold before the launch.
struct launch_times {
    QElapsedTimer since;
    QList<QPersistentModelIndex> windows_before;
    QPersistentModelIndex task;
    QString title;
    qint64 startup_seen = -1;
    qint64 startup_ended = -1;
    qint64 window = -1;
    qint64 active = -1;
};

void follow_launch(const TaskManager::TasksModel& model, launch_times& times)
{
    const bool startup = has_startup_task(model);
    const qint64 now = times.since.elapsed();
    if (startup && times.startup_seen < 0) {
        times.startup_seen = now;
    }
    if (startup) {
        times.startup_ended = -1;
    } else if (times.startup_seen >= 0 && times.startup_ended < 0) {
        times.startup_ended = now;
    }
    if (times.window < 0) {
        for (const QPersistentModelIndex& row : window_rows(model)) {
            if (!times.windows_before.contains(row)) {
                times.window = now;
                times.task = row;
                times.title = row.data(Qt::DisplayRole).toString();
                break;
            }
        }
    }
    if (times.active < 0 && times.task.isValid() &&
        times.task.data(TaskManager::AbstractTasksModel::IsActive).toBool()) {
        times.active = now;
    }
}

// The lookup as this libtaskmanager offers it: up to Plasma 6.5 it also reads the user's
// task-manager rules, which 6.6 dropped together with that argument.
QUrl window_url(const QString& app_id, quint32 pid, const QString& class_name)
{
#if PAVRIN_TASK_MANAGER_RULES
    return TaskManager::windowUrlFromMetadata(
        app_id, pid, KSharedConfig::openConfig(QStringLiteral("taskmanagerrulesrc")), class_name);
#else
    return TaskManager::windowUrlFromMetadata(app_id, pid, class_name);
#endif
}

// windowUrlFromMetadata for each window KWin reported, with the names the session's model passes.
QJsonArray direct_lookups(const QJsonArray& kwin_windows, bool wayland)
{
    QJsonArray lookups;
    for (const auto& value : kwin_windows) {
        const QJsonObject window = value.toObject();
        const QString desktop_file = window.value(QStringLiteral("desktopFileName")).toString();
        const QString resource_class = window.value(QStringLiteral("resourceClass")).toString();
        // The Wayland model gets KWin's app id, which is the desktop file name where KWin has one.
        const QString app_id = wayland && !desktop_file.isEmpty() ? desktop_file : resource_class;
        const QString class_name = window.value(QStringLiteral("resourceName")).toString();
        const auto pid = static_cast<quint32>(window.value(QStringLiteral("pid")).toInt());
        for (const QString& second : {class_name, QString()}) {
            lookups.append(QJsonObject{
                {QStringLiteral("appId"), app_id},
                {QStringLiteral("className"), second},
                {QStringLiteral("url"), window_url(app_id, pid, second).toString()},
            });
        }
    }
    return lookups;
}

} // namespace

int main(int argc, char* argv[])
{
    QGuiApplication app(argc, argv);
    // The launch is a KJob, whose end would otherwise end the probe before it reports.
    QCoreApplication::setQuitLockEnabled(false);
    const QStringList args = QCoreApplication::arguments();
    const bool launch = args.size() == 5 && args.at(4) == QStringLiteral("launch");
    if (args.size() != 4 && !launch) {
        std::fputs("usage: task_probe <launcher url> <windows> <seconds> [launch]\n", stderr);
        return 64;
    }
    const QString launcher = args.at(1);
    const int windows = args.at(2).toInt();
    const int seconds = args.at(3).toInt();
    const bool wayland = QGuiApplication::platformName().startsWith(QStringLiteral("wayland"));

    auto set_up = [&](TaskManager::TasksModel& model) {
        model.setGroupMode(TaskManager::TasksModel::GroupDisabled);
        model.setSeparateLaunchers(false);
        model.setFilterByVirtualDesktop(false);
        model.setFilterByScreen(false);
        model.setFilterByActivity(false);
        model.setLauncherList({launcher});
    };
    TaskManager::TasksModel model;
    set_up(model);
    TaskManager::TasksModel fresh_model;

    QJsonObject result{{QStringLiteral("platform"), QGuiApplication::platformName()},
                       {QStringLiteral("launcher"), launcher}};
    int status = 0;
    launch_times launched;
    auto finish = [&](int code) {
        result.insert(QStringLiteral("tasks"), task_rows(model));
        if (launch) {
            result.insert(QStringLiteral("launch"),
                          QJsonObject{{QStringLiteral("startupSeen"), launched.startup_seen},
                                      {QStringLiteral("startupEnded"), launched.startup_ended},
                                      {QStringLiteral("window"), launched.window},
                                      {QStringLiteral("active"), launched.active},
                                      {QStringLiteral("title"), launched.title}});
        }
        std::fputs(QJsonDocument(result).toJson(QJsonDocument::Compact).constData(), stdout);
        std::fputs("\n", stdout);
        status = code;
        QCoreApplication::exit(code);
    };

    QDBusConnection bus = QDBusConnection::sessionBus();
    ReportReceiver receiver([&](const QString& json) {
        const QJsonArray windows = QJsonDocument::fromJson(json.toUtf8()).array();
        result.insert(QStringLiteral("kwin"), windows);
        result.insert(QStringLiteral("direct"), direct_lookups(windows, wayland));
        set_up(fresh_model);
        QTimer::singleShot(settle_ms, [&] {
            result.insert(QStringLiteral("freshTasks"), task_rows(fresh_model));
            finish(0);
        });
    });
    if (!bus.isConnected() || !bus.registerVirtualObject(report_path, &receiver)) {
        std::fputs("task_probe: no session bus to hear KWin on\n", stderr);
        return 1;
    }
    QTemporaryDir scratch;
    const QString script_path = scratch.filePath(QStringLiteral("report.js"));
    QFile script(script_path);
    if (!scratch.isValid() || !script.open(QIODevice::WriteOnly) ||
        script.write(QString::fromUtf8(kwin_script)
                         .arg(bus.baseService(), report_path, report_interface)
                         .toUtf8()) < 0) {
        std::fputs("task_probe: cannot write the KWin script\n", stderr);
        return 1;
    }
    script.close();

    auto ask_kwin = [&] {
        QDBusInterface scripting(QStringLiteral("org.kde.KWin"), QStringLiteral("/Scripting"),
                                 QStringLiteral("org.kde.kwin.Scripting"), bus);
        const QDBusReply<int> id = scripting.call(QStringLiteral("loadScript"), script_path,
                                                  QStringLiteral("pavrin-task-probe"));
        if (!id.isValid() || id.value() < 0) {
            std::fprintf(stderr, "task_probe: KWin did not load the script: %s\n",
                         qPrintable(id.error().message()));
            finish(1);
            return;
        }
        // Asynchronous: KWin calls back into this process before run() returns.
        QDBusInterface(QStringLiteral("org.kde.KWin"),
                       QStringLiteral("/Scripting/Script%1").arg(id.value()),
                       QStringLiteral("org.kde.kwin.Script"), bus)
            .asyncCall(QStringLiteral("run"));
    };

    // The launch, once the model holds the pinned launcher, and the feedback followed until the
    // report.
    QTimer follow;
    follow.setInterval(50);
    // Where the session waits for the launched window to have settled before it opens another,
    // which would take the focus from it.
    const QString settled_path = qEnvironmentVariable("PAVRIN_LAUNCH_SETTLED");
    bool settling = false;
    QObject::connect(&follow, &QTimer::timeout, [&] {
        follow_launch(model, launched);
        if (launched.window >= 0 && !settling && !settled_path.isEmpty()) {
            settling = true;
            QTimer::singleShot(settle_ms, [&] {
                QFile settled(settled_path);
                if (!settled.open(QIODevice::WriteOnly)) {
                    std::fputs("task_probe: cannot say that the launch settled\n", stderr);
                    finish(1);
                }
            });
        }
    });
    QTimer start_launch;
    start_launch.setInterval(100);
    // With the browser running, its window is in the model before the launch.
    const int windows_before_launch = qEnvironmentVariableIntValue("PAVRIN_LAUNCH_AFTER_WINDOWS");
    QObject::connect(&start_launch, &QTimer::timeout, [&] {
        const QModelIndex index = launcher_row(model, QUrl(launcher));
        if (!index.isValid() || window_tasks(model) < windows_before_launch) {
            return;
        }
        start_launch.stop();
        launched.windows_before = window_rows(model);
        launched.since.start();
        model.requestNewInstance(index);
        follow.start();
    });
    if (launch) {
        start_launch.start();
    }

    QTimer poll;
    poll.setInterval(200);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (window_tasks(model) >= windows) {
            poll.stop();
            QTimer::singleShot(settle_ms, ask_kwin);
        }
    });
    poll.start();
    QTimer::singleShot(seconds * 1000, [&] {
        std::fputs("task_probe: no answer in time\n", stderr);
        finish(2);
    });
    QCoreApplication::exec();
    return status;
}
