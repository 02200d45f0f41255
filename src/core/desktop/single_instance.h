#pragma once

// One client per user: start at sign-in plus a double click must not give two clients that poll
// and drive the same tunnel. The first process listens on a local socket whose name is scoped
// to the user; a later process tells it to show its window and exits.

#include <QLocalServer>
#include <QObject>
#include <QString>

#include <functional>

namespace vexo {

class SingleInstance : public QObject {
    Q_OBJECT

public:
    // `key` tells the user's clients apart from other users'; by default the user's home folder.
    explicit SingleInstance(QString key = QString(), QObject *parent = nullptr);

    // True when this process is the first: it now listens for later ones. False when another
    // client runs and has been asked to show its window.
    bool claim();

    QString serverName() const { return m_serverName; }

signals:
    // A later start asked this client to show itself.
    void activationRequested();

private:
    bool askRunningToShow();

    QString m_serverName;
    QLocalServer m_server;
};

} // namespace vexo
