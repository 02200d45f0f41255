#pragma once

#include "dev_database.h"

#include <QList>
#include <QString>

#include <optional>
#include <stdexcept>

namespace vexo::devserver {

// The seed file is missing, not valid JSON, or describes something the server cannot serve.
class SeedError : public std::runtime_error {
public:
    explicit SeedError(const QString &description);
};

struct SeedSubscription {
    QString planId;
    QString status;
    int days = 0;
};

struct SeedAccount {
    QString email;
    QString password;
    QString lang;
    std::optional<SeedSubscription> subscription;
};

// What a fresh database is filled with: accounts (with their passwords, hashed on the way in),
// plans, and nodes with their WireGuard settings.
struct Seed {
    QList<PlanRecord> plans;
    QList<SeedAccount> accounts;
    QList<NodeRecord> nodes;
};

Seed parseSeed(const QByteArray &json);
Seed loadSeedFile(const QString &path);
// Stores the whole seed in one transaction.
void applySeed(DevDatabase &db, const Seed &seed);

} // namespace vexo::devserver
