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
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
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
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 4) {
        std::fputs("usage: task_probe <launcher url> <windows> <seconds>\n", stderr);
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
    auto finish = [&](int code) {
        result.insert(QStringLiteral("tasks"), task_rows(model));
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
