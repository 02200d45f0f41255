#pragma once

#include <QObject>

#include <memory>

namespace vexo {

// Owns a QObject that may still be delivering signals when its owner lets go, e.g. a network
// reply or a keychain job: it is deleted from the event loop, never in the middle of an emission.
struct DeleteLater {
    void operator()(QObject *object) const { object->deleteLater(); }
};

template <class T>
using DeleteLaterPtr = std::unique_ptr<T, DeleteLater>;

} // namespace vexo
