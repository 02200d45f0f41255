#pragma once

#include "core/desktop/current_user_registry.h"

#include <QString>

namespace vexo {

// Stands in for HKEY_CURRENT_USER where Windows is absent: keys and values live in a JSON file in
// the user's configuration folder. As on a new Windows profile, the "Run" key exists from the
// start; other keys, "StartupApproved\Run" among them, only once created. Names compare case-insensitively, as
// in the registry. File trouble answers as Windows would: access denied, or a broken database.
class FileCurrentUserRegistry final : public CurrentUserRegistry {
public:
    // The file "VEXO VPN/current-user-registry.json" in the user's configuration folder, looked up
    // at each use.
    FileCurrentUserRegistry();
    explicit FileCurrentUserRegistry(QString filePath);

    QString filePath() const;

    long openKey(const std::u16string &subKey, std::unique_ptr<RegistryKey> &key) override;
    long createKey(const std::u16string &subKey, std::unique_ptr<RegistryKey> &key) override;

    // Profile set-up, which the program itself never does.
    long deleteKey(const std::u16string &subKey);

private:
    QString m_filePath;
};

} // namespace vexo
