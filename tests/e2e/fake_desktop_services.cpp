// Stand-ins for the desktop's D-Bus services, for end-to-end tests on private buses: the screen
// saver, the file manager and notifications on the session bus, logind on the system bus
// (DBUS_SYSTEM_BUS_ADDRESS). Every call is printed as one line on standard output; "READY" follows
// once every name is owned. A line "invoke <id> <action>" on standard input emits the
// notification's ActionInvoked signal. With "--no-notifications" nobody owns the notifications'
// name; with "--only-notifications" only that name is owned, as a daemon that the bus starts when
// it is first called (it says "READY" and its process id then). The answer to a Notify that
// replaces a shown notification waits for the next line on standard input, as a real service may
// show the replacement before it answers: a click then comes before the answer. A logind
// inhibition whose descriptor the caller has closed is reported as "login1.Released …".
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

void say(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

class ScreenSaver : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
public slots:
    uint Inhibit(const QString& application, const QString& reason) {
        say("ScreenSaver.Inhibit " + application + " | " + reason + " -> " + QString::number(next));
        return next++;
    }
    void UnInhibit(uint cookie) { say("ScreenSaver.UnInhibit " + QString::number(cookie)); }

private:
    uint next = 1;
};

class FileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public slots:
    void ShowItems(const QStringList& uris, const QString&) { say("FileManager1.ShowItems " + uris.join(' ')); }
    void ShowFolders(const QStringList& uris, const QString&) { say("FileManager1.ShowFolders " + uris.join(' ')); }
};

class Notifications : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public slots:
    QStringList GetCapabilities() { return {"actions", "body", "body-markup"}; }
    uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary, const QString& body,
                const QStringList& actions, const QVariantMap&, int) {
        Q_UNUSED(app);
        Q_UNUSED(icon);
        const uint id = replaces ? replaces : next++;
        say("Notifications.Notify " + QString::number(id) + " | " + summary + " | " + body + " | " + actions.join(','));
        if (replaces && holdReplacements) {
            setDelayedReply(true);
            held.push_back(message().createReply(id));
        }
        return id;
    }
    void CloseNotification(uint id) { say("Notifications.CloseNotification " + QString::number(id)); }
    QString GetServerInformation(QString& vendor, QString& version, QString& protocolVersion) {
        vendor = "test";
        version = "1";
        protocolVersion = "1.2";
        return "fake";
    }

public:
    // Sends the answers held back.
    void answerHeld() {
        for (const QDBusMessage& answer : held) QDBusConnection::sessionBus().send(answer);
        held.clear();
    }

    bool holdReplacements = false;

private:
    uint next = 1;
    std::vector<QDBusMessage> held;
};

class Login : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    Login() {
        // A pipe whose last reader is gone reports an error on its write end.
        QObject::connect(&poll_, &QTimer::timeout, this, [this] {
            std::erase_if(held, [](const Inhibition& inhibition) {
                pollfd end{inhibition.writeEnd, 0, 0};
                if (::poll(&end, 1, 0) != 1 || !(end.revents & (POLLERR | POLLHUP))) return false;
                say("login1.Released " + inhibition.description);
                ::close(inhibition.writeEnd);
                return true;
            });
        });
        poll_.start(20);
    }

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why, const QString& mode) {
        const QString description = what + " | " + who + " | " + why + " | " + mode;
        say("login1.Inhibit " + description);
        int ends[2];
        if (::pipe(ends) != 0) return {};
        // The caller holds the read end; the inhibition lasts until every copy of it is closed.
        held.push_back({ends[1], description});
        QDBusUnixFileDescriptor fd(ends[0]);
        ::close(ends[0]);
        return fd;
    }

private:
    struct Inhibition {
        int writeEnd;
        QString description;
    };
    std::vector<Inhibition> held;
    QTimer poll_;
};

bool own(QDBusConnection bus, const char* name, const char* path, QObject* object) {
    if (!bus.registerObject(path, object, QDBusConnection::ExportAllSlots)) return false;
    return bus.registerService(name);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QDBusConnection session = QDBusConnection::sessionBus();
    QDBusConnection system = QDBusConnection::systemBus();
    ScreenSaver screenSaver;
    FileManager fileManager;
    Notifications notifications;
    Login login;
    const bool withNotifications = !app.arguments().contains("--no-notifications");
    if (app.arguments().contains("--only-notifications")) {
        if (!own(session, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", &notifications)) {
            say("FAILED " + session.lastError().message());
            return 1;
        }
        say("READY " + QString::number(::getpid()));
        return app.exec();
    }
    if (!own(session, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", &screenSaver) ||
        !own(session, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", &fileManager) ||
        (withNotifications &&
         !own(session, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", &notifications)) ||
        !own(system, "org.freedesktop.login1", "/org/freedesktop/login1", &login)) {
        say("FAILED " + session.lastError().message() + " " + system.lastError().message());
        return 1;
    }
    notifications.holdReplacements = true;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[512];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer - 1);
        if (n <= 0) {
            input.setEnabled(false);
            return;
        }
        const QStringList words = QString::fromUtf8(buffer, int(n)).trimmed().split(' ');
        if (words.size() == 3 && words[0] == "invoke") {
            QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/Notifications",
                                                             "org.freedesktop.Notifications", "ActionInvoked");
            signal << words[1].toUInt() << words[2];
            session.send(signal);
            say("invoked " + words[1] + " " + words[2]);
        }
        notifications.answerHeld();
    });
    say("READY");
    return app.exec();
}

#include "fake_desktop_services.moc"
