#pragma once

// The provider registry: every long-lived object of the client is defined as a provider at
// global scope, created on first use, and owned by one Registry for the rest of the run.
//
//   inline const Provider<std::shared_ptr<Clock>> clockProvider{"clock", [](Ref &) {...}};
//   inline const AsyncStateHolderProvider<SessionController> sessionProvider{"session"};
//
// Provider bodies and state holders work through a Ref to their own entry: watch (read and be
// rebuilt on change), read (no subscription), holder (the state holder object), listen
// (called with the previous and the new value on each later change) and onDispose.
// Screens get a ScreenRef of their own, which is rebuilt when something it watched changes.

#include "core/error/app_exception.h"
#include "core/registry/async_value.h"
#include "core/registry/timer_source.h"

#include <qcoro/qcorotask.h>

#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

namespace vexo {

class Registry;
class ScreenRef;

namespace detail {
class Subscriber;
class EntryBase;
template <class V> class ValueEntry;
} // namespace detail

// A subscription made through a reference: a watch or a listen. Closing it twice is harmless.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> closer);

    void close();
    bool isActive() const;

private:
    struct State {
        std::function<void()> closer;
    };
    std::shared_ptr<State> m_state;
};

// A reference to the registry on behalf of its owner (a provider's entry or a screen).
class Ref {
public:
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;

    // The current value, creating the provider first if needed; the owner is rebuilt when it
    // changes.
    template <class P>
    typename P::Value watch(const P &provider);

    // The current value without subscribing.
    template <class P>
    typename P::Value read(const P &provider);

    // The state holder object of a state-holder provider, without subscribing.
    template <class P>
    typename P::Holder &holder(const P &provider);

    // Calls back with the previous and the new value on each later change.
    template <class P, class Callback>
    Subscription listen(const P &provider, Callback callback);

    // Runs when the owner's value is discarded: before its body runs again, or at teardown.
    void onDispose(std::function<void()> hook);

    bool isAttached() const { return m_registry != nullptr; }

private:
    friend class Registry;
    friend class ScreenRef;
    friend class detail::EntryBase;

    Ref(Registry *registry, detail::Subscriber *owner, detail::EntryBase *ownerEntry)
        : m_registry(registry), m_owner(owner), m_ownerEntry(ownerEntry)
    {
    }

    Registry &registry() const;
    void detach() { m_registry = nullptr; }
    template <class P>
    detail::ValueEntry<typename P::Value> &entryOf(const P &provider);
    template <class V>
    V valueOf(detail::ValueEntry<V> &entry);

    Registry *m_registry;
    detail::Subscriber *m_owner;
    detail::EntryBase *m_ownerEntry; // null for screens
};

class ProviderBase {
public:
    explicit ProviderBase(const char *name) : m_name(name) {}
    ProviderBase(const ProviderBase &) = delete;
    ProviderBase &operator=(const ProviderBase &) = delete;
    virtual ~ProviderBase() = default;

    const char *name() const { return m_name; }
    virtual std::shared_ptr<detail::EntryBase> createEntry(Registry &registry) const = 0;

private:
    const char *m_name;
};

// Replaces a provider's body for one registry; for tests that must force what cannot be had.
struct ProviderOverride {
    const ProviderBase *provider;
    std::function<std::shared_ptr<detail::EntryBase>(Registry &)> createEntry;
};

class Registry {
public:
    explicit Registry(std::shared_ptr<TimerSource> timers = std::make_shared<QtTimerSource>(),
                      std::vector<ProviderOverride> overrides = {});
    ~Registry();
    Registry(const Registry &) = delete;
    Registry &operator=(const Registry &) = delete;

    // Convenience for code outside any screen (the entry point, tests): no subscription.
    template <class P>
    typename P::Value read(const P &provider) { return m_rootRef.read(provider); }
    template <class P>
    typename P::Holder &holder(const P &provider) { return m_rootRef.holder(provider); }

    TimerSource &timers() { return *m_timers; }

private:
    friend class Ref;
    friend class ScreenRef;
    friend class detail::EntryBase;
    template <class V> friend class detail::ValueEntry;

    std::shared_ptr<detail::EntryBase> entryFor(const ProviderBase &provider);
    // Runs `step` after the steps of the change being announced, or at once when none is.
    void announce(std::function<void()> step);
    void attach(ScreenRef *screen);
    void detach(ScreenRef *screen);

    std::shared_ptr<TimerSource> m_timers;
    std::vector<ProviderOverride> m_overrides;
    std::unordered_map<const ProviderBase *, std::shared_ptr<detail::EntryBase>> m_entries;
    std::vector<std::shared_ptr<detail::EntryBase>> m_creationOrder;
    std::vector<ScreenRef *> m_screens;
    std::deque<std::function<void()>> m_pendingSteps;
    bool m_announcing = false;
    bool m_tearingDown = false;
    std::unique_ptr<detail::Subscriber> m_rootSubscriber;
    Ref m_rootRef;
};

// A screen's own reference. When something it watched changes, its watches are dropped and
// `rebuild` runs (which watches again). Its listens last until closed or until it goes away.
class ScreenRef {
public:
    ScreenRef(Registry &registry, std::function<void()> rebuild);
    ~ScreenRef();
    ScreenRef(const ScreenRef &) = delete;
    ScreenRef &operator=(const ScreenRef &) = delete;

    template <class P>
    typename P::Value watch(const P &provider) { return m_ref.watch(provider); }
    template <class P>
    typename P::Value read(const P &provider) { return m_ref.read(provider); }
    template <class P>
    typename P::Holder &holder(const P &provider) { return m_ref.holder(provider); }
    template <class P, class Callback>
    Subscription listen(const P &provider, Callback callback) { return m_ref.listen(provider, std::move(callback)); }

    bool isAttached() const { return m_ref.isAttached(); }

private:
    friend class Registry;
    class Watcher;

    void detachFromRegistry();

    std::shared_ptr<Watcher> m_watcher;
    Ref m_ref;
};

// ---------------------------------------------------------------------------------------------
// Provider kinds

// A plain provider: its value is what the body returns.
template <class T>
class Provider : public ProviderBase {
public:
    using Value = T;
    using Body = std::function<T(Ref &)>;

    Provider(const char *name, Body body) : ProviderBase(name), m_body(std::move(body)) {}
    std::shared_ptr<detail::EntryBase> createEntry(Registry &registry) const override;
    const Body &body() const { return m_body; }
    ProviderOverride overrideWith(Body body) const;

private:
    Body m_body;
};

// A provider whose body creates a state holder; `Entry` keeps the holder and its state.
template <class H, template <class> class Entry, class V>
class HolderProvider : public ProviderBase {
public:
    using Holder = H;
    using Value = V;
    using Factory = std::function<std::shared_ptr<H>()>;

    explicit HolderProvider(const char *name, Factory factory = [] { return std::make_shared<H>(); })
        : ProviderBase(name), m_factory(std::move(factory))
    {
    }
    std::shared_ptr<detail::EntryBase> createEntry(Registry &registry) const override;
    ProviderOverride overrideWith(Factory factory) const;

private:
    Factory m_factory;
};

namespace detail {
template <class H> class StateHolderEntry;
template <class H> class AsyncStateHolderEntry;
} // namespace detail

// A state-holder provider: the value is the holder's state.
template <class H>
using StateHolderProvider = HolderProvider<H, detail::StateHolderEntry, typename H::State>;

// An async state-holder provider: the value is the holder's AsyncValue.
template <class H>
using AsyncStateHolderProvider = HolderProvider<H, detail::AsyncStateHolderEntry, AsyncValue<typename H::State>>;

// ---------------------------------------------------------------------------------------------
// State holders
//
// The registry owns each holder. An operation that waits takes `keepAlive()` first, so that the
// holder outlives a teardown of the registry while it waits; once torn down, the holder's sets
// reach nobody and its reads of other providers fail.
//
//     QCoro::Task<void> NodeController::refresh()
//     {
//         const auto self = keepAlive();
//         ...
//     }

// Base of synchronous state holders: `build` returns the first state.
template <class S>
class StateHolder {
public:
    using State = S;
    virtual ~StateHolder() = default;

    virtual S build() = 0;

    S state() const;
    // A set by the holder supersedes a pending retry of its build.
    void setState(S next);

protected:
    Ref &ref() const;
    // This holder, kept alive (with its place in the registry) while the pointer lives.
    std::shared_ptr<StateHolder> keepAlive() const;

private:
    template <class H> friend class detail::StateHolderEntry;
    detail::ValueEntry<S> &entry() const;
    std::shared_ptr<detail::ValueEntry<S>> lockedEntry() const;

    std::weak_ptr<detail::ValueEntry<S>> m_entry;
};

// Base of asynchronous state holders: the state is loading until `build` completes.
template <class S>
class AsyncStateHolder {
public:
    using State = S;
    virtual ~AsyncStateHolder() = default;

    virtual QCoro::Task<S> build() = 0;

    AsyncValue<S> state() const;
    // Applies the transitions: loading and error carry the previous value (and loading the
    // previous error) over; data stands alone. A set by the holder supersedes a build under way
    // and a pending retry.
    void setState(const AsyncValue<S> &next);

protected:
    Ref &ref() const;
    // This holder, kept alive (with its place in the registry) while the pointer lives.
    std::shared_ptr<AsyncStateHolder> keepAlive() const;

private:
    template <class H> friend class detail::AsyncStateHolderEntry;
    detail::ValueEntry<AsyncValue<S>> &entry() const;
    std::shared_ptr<detail::ValueEntry<AsyncValue<S>>> lockedEntry() const;

    std::weak_ptr<detail::ValueEntry<AsyncValue<S>>> m_entry;
};

} // namespace vexo

#include "core/registry/provider_registry_detail.h"
