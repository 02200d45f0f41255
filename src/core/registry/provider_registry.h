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
#include "core/registry/retry_policy.h"
#include "core/registry/timer_source.h"

#include <QtGlobal>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace vexo {

class Registry;
class Ref;
class EntryBase;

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

// Whoever holds a reference: a provider's entry or a screen.
class Subscriber {
public:
    virtual ~Subscriber() = default;

protected:
    friend class Ref;
    friend class EntryBase;
    template <class V> friend class ValueEntry;

    // Something this subscriber watched has changed.
    virtual void watchedChanged() = 0;

    void closeWatches();
    void closeListens();

    std::vector<Subscription> m_watches;
    std::vector<Subscription> m_listens;
};

class ProviderBase {
public:
    explicit ProviderBase(const char *name) : m_name(name) {}
    ProviderBase(const ProviderBase &) = delete;
    ProviderBase &operator=(const ProviderBase &) = delete;
    virtual ~ProviderBase() = default;

    const char *name() const { return m_name; }
    virtual std::shared_ptr<EntryBase> createEntry(Registry &registry) const = 0;

private:
    const char *m_name;
};

template <class V> class ValueEntry;

// Replaces a provider's body for one registry; for tests that must force what cannot be had.
struct ProviderOverride {
    const ProviderBase *provider;
    std::function<std::shared_ptr<EntryBase>(Registry &)> createEntry;
};

// A reference to the registry on behalf of its owner (an entry or a screen).
class Ref {
public:
    Ref(Registry *registry, Subscriber *owner, EntryBase *ownerEntry)
        : m_registry(registry), m_owner(owner), m_ownerEntry(ownerEntry)
    {
    }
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
    friend class EntryBase;
    friend class ScreenRef;

    Registry &registry() const;
    void detach() { m_registry = nullptr; }
    template <class P>
    ValueEntry<typename P::Value> &entryOf(const P &provider);
    template <class V>
    V valueOf(ValueEntry<V> &entry);

    Registry *m_registry;
    Subscriber *m_owner;
    EntryBase *m_ownerEntry; // null for screens
};

// One provider's place in the registry.
class EntryBase : public Subscriber, public std::enable_shared_from_this<EntryBase> {
public:
    EntryBase(Registry &registry, const ProviderBase &provider);
    ~EntryBase() override;

    const ProviderBase &provider() const { return m_provider; }
    Ref &ref() { return m_ref; }
    bool isTornDown() const { return m_tornDown; }

protected:
    friend class Registry;
    friend class Ref;
    template <class V> friend class ValueEntry;

    // Runs the body (or the holder's build) for the first time.
    virtual void create() = 0;
    // Runs the body again after a watched change; the retry count starts again.
    virtual void rebuild() = 0;

    void watchedChanged() override;
    void runDisposeHooks();
    void tearDown();

    // Retry bookkeeping shared by every kind of entry.
    void scheduleRetry(std::function<void()> retry);
    bool isDependencyFailure(const std::exception_ptr &failure) const;
    bool shouldRetry(const std::exception_ptr &failure) const;

    Registry &m_registry;
    const ProviderBase &m_provider;
    Ref m_ref;
    std::vector<std::function<void()>> m_disposeHooks;
    std::vector<std::exception_ptr> m_dependencyFailures;
    int m_retries = 0;
    quint64 m_generation = 0;
    bool m_creating = false;
    bool m_tornDown = false;
};

// An entry with a value of type V, its watchers and its listeners.
template <class V>
class ValueEntry : public EntryBase {
public:
    using EntryBase::EntryBase;
    using Listener = std::function<void(const V &previous, const V &next)>;

    // The current value; raises the last failure while the entry has none.
    V current() const
    {
        if (m_failure)
            std::rethrow_exception(m_failure);
        if (!m_value)
            throw InvalidStateError(QStringLiteral("Provider %1 has no value yet").arg(QString::fromUtf8(m_provider.name())));
        return *m_value;
    }

    Subscription addWatcher(Subscriber *watcher)
    {
        m_watchers.push_back(watcher);
        std::weak_ptr<EntryBase> weak = weak_from_this();
        return Subscription([weak, this, watcher] {
            if (weak.expired())
                return;
            std::erase(m_watchers, watcher);
        });
    }

    Subscription addListener(Listener listener)
    {
        auto record = std::make_shared<Listener>(std::move(listener));
        m_listeners.push_back(record);
        std::weak_ptr<EntryBase> weak = weak_from_this();
        return Subscription([weak, this, record] {
            if (weak.expired())
                return;
            std::erase(m_listeners, record);
        });
    }

protected:
    template <class> friend class StateHolder;
    template <class> friend class AsyncStateHolder;

    // Stores a new value and announces it when it differs from the previous one.
    void setValue(V next)
    {
        const bool recovered = static_cast<bool>(m_failure);
        m_failure = nullptr;
        if (m_value && sameValue(*m_value, next) && !recovered)
            return;
        std::optional<V> previous = std::exchange(m_value, std::move(next));
        announce(previous);
    }

    // Keeps a failure that readers get instead of a value.
    void setFailure(std::exception_ptr failure)
    {
        m_failure = std::move(failure);
        invalidateWatchers();
    }

    const std::optional<V> &storedValue() const { return m_value; }

private:
    void announce(const std::optional<V> &previous)
    {
        invalidateWatchers();
        if (!previous)
            return;
        const V next = *m_value;
        const auto listeners = m_listeners;
        for (const auto &listener : listeners) {
            if (std::find(m_listeners.begin(), m_listeners.end(), listener) != m_listeners.end())
                (*listener)(*previous, next);
        }
    }

    void invalidateWatchers()
    {
        const auto watchers = m_watchers;
        for (Subscriber *watcher : watchers) {
            if (std::find(m_watchers.begin(), m_watchers.end(), watcher) != m_watchers.end())
                watcher->watchedChanged();
        }
    }

    std::optional<V> m_value;
    std::exception_ptr m_failure;
    std::vector<Subscriber *> m_watchers;
    std::vector<std::shared_ptr<Listener>> m_listeners;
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

    struct RootSubscriber : Subscriber {
        void watchedChanged() override {}
    };

    std::shared_ptr<EntryBase> entryFor(const ProviderBase &provider);
    void attach(class ScreenRef *screen);
    void detach(class ScreenRef *screen);

    std::shared_ptr<TimerSource> m_timers;
    std::vector<ProviderOverride> m_overrides;
    std::unordered_map<const ProviderBase *, std::shared_ptr<EntryBase>> m_entries;
    std::vector<std::shared_ptr<EntryBase>> m_creationOrder;
    std::vector<class ScreenRef *> m_screens;
    RootSubscriber m_rootSubscriber;
    Ref m_rootRef;
};

// A screen's own reference. When something it watched changes, its watches are dropped and
// `rebuild` runs (which watches again). Its listens last until closed or until it goes away.
class ScreenRef : public Subscriber {
public:
    ScreenRef(Registry &registry, std::function<void()> rebuild);
    ~ScreenRef() override;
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
    void watchedChanged() override;
    void detachFromRegistry();

    std::function<void()> m_rebuild;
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
    std::shared_ptr<EntryBase> createEntry(Registry &registry) const override;
    const Body &body() const { return m_body; }
    ProviderOverride overrideWith(Body body) const;

private:
    Body m_body;
};

namespace detail {
template <class T>
class PlainEntry final : public ValueEntry<T> {
public:
    PlainEntry(Registry &registry, const Provider<T> &provider, typename Provider<T>::Body body)
        : ValueEntry<T>(registry, provider), m_body(std::move(body))
    {
    }

protected:
    void create() override { run(); }
    void rebuild() override
    {
        this->m_retries = 0;
        run();
    }

private:
    void run()
    {
        ++this->m_generation;
        this->m_dependencyFailures.clear();
        try {
            this->setValue(m_body(this->m_ref));
        } catch (...) {
            failed(std::current_exception());
        }
    }

    void failed(std::exception_ptr failure)
    {
        this->setFailure(failure);
        if (!this->shouldRetry(failure))
            return;
        this->scheduleRetry([this] {
            this->runDisposeHooks();
            this->closeWatches();
            this->closeListens();
            run();
        });
    }

    typename Provider<T>::Body m_body;
};
} // namespace detail

template <class T>
std::shared_ptr<EntryBase> Provider<T>::createEntry(Registry &registry) const
{
    return std::make_shared<detail::PlainEntry<T>>(registry, *this, m_body);
}

template <class T>
ProviderOverride Provider<T>::overrideWith(Body body) const
{
    return {this, [this, body = std::move(body)](Registry &registry) -> std::shared_ptr<EntryBase> {
                return std::make_shared<detail::PlainEntry<T>>(registry, *this, body);
            }};
}

// Base of synchronous state holders: `build` returns the first state.
template <class S>
class StateHolder {
public:
    using State = S;
    virtual ~StateHolder() = default;

    virtual S build() = 0;

    S state() const { return entry().current(); }
    void setState(S next);

protected:
    Ref &ref() const { return entry().ref(); }

private:
    template <class H> friend class StateHolderEntry;
    ValueEntry<S> &entry() const
    {
        auto entry = m_entry.lock();
        if (!entry || entry->isTornDown())
            throw InvalidStateError(QStringLiteral("State holder used after its registry was torn down"));
        return *entry;
    }
    std::weak_ptr<ValueEntry<S>> m_entry;
};

// Base of asynchronous state holders: the state is loading until `build` completes.
template <class S>
class AsyncStateHolder {
public:
    using State = S;
    virtual ~AsyncStateHolder() = default;

    virtual QCoro::Task<S> build() = 0;

    AsyncValue<S> state() const { return entry().current(); }
    // Applies the transitions: loading and error carry the previous value (and loading the
    // previous error) over; data stands alone.
    void setState(const AsyncValue<S> &next);

protected:
    Ref &ref() const { return entry().ref(); }

private:
    template <class H> friend class AsyncStateHolderEntry;
    ValueEntry<AsyncValue<S>> &entry() const
    {
        auto entry = m_entry.lock();
        if (!entry || entry->isTornDown())
            throw InvalidStateError(QStringLiteral("State holder used after its registry was torn down"));
        return *entry;
    }
    std::weak_ptr<ValueEntry<AsyncValue<S>>> m_entry;
};

template <class H> class StateHolderEntry;
template <class H> class AsyncStateHolderEntry;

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
    std::shared_ptr<EntryBase> createEntry(Registry &registry) const override
    {
        return std::make_shared<Entry<H>>(registry, *this, m_factory());
    }
    ProviderOverride overrideWith(Factory factory) const
    {
        return {this, [this, factory = std::move(factory)](Registry &registry) -> std::shared_ptr<EntryBase> {
                    return std::make_shared<Entry<H>>(registry, *this, factory());
                }};
    }

private:
    Factory m_factory;
};

// A state-holder provider: the value is the holder's state.
template <class H>
using StateHolderProvider = HolderProvider<H, StateHolderEntry, typename H::State>;

// An async state-holder provider: the value is the holder's AsyncValue.
template <class H>
using AsyncStateHolderProvider = HolderProvider<H, AsyncStateHolderEntry, AsyncValue<typename H::State>>;

// Entries of state holders expose the holder to Ref::holder.
template <class H>
class HolderAccess {
public:
    virtual ~HolderAccess() = default;
    virtual H &holderObject() = 0;
};

template <class H>
class StateHolderEntry final : public ValueEntry<typename H::State>, public HolderAccess<H> {
    using S = typename H::State;

public:
    StateHolderEntry(Registry &registry, const ProviderBase &provider, std::shared_ptr<H> holder)
        : ValueEntry<S>(registry, provider), m_holder(std::move(holder))
    {
    }
    H &holderObject() override { return *m_holder; }
    void set(S next) { this->setValue(std::move(next)); }

protected:
    void create() override
    {
        m_holder->m_entry = std::static_pointer_cast<ValueEntry<S>>(this->shared_from_this());
        run();
    }
    void rebuild() override
    {
        this->m_retries = 0;
        run();
    }

private:
    void run()
    {
        ++this->m_generation;
        this->m_dependencyFailures.clear();
        try {
            this->setValue(m_holder->build());
        } catch (...) {
            const auto failure = std::current_exception();
            this->setFailure(failure);
            if (this->shouldRetry(failure)) {
                this->scheduleRetry([this] {
                    this->runDisposeHooks();
                    this->closeWatches();
                    this->closeListens();
                    run();
                });
            }
        }
    }

    std::shared_ptr<H> m_holder;
};

template <class H>
class AsyncStateHolderEntry final : public ValueEntry<AsyncValue<typename H::State>>, public HolderAccess<H> {
    using S = typename H::State;
    using V = AsyncValue<S>;

public:
    AsyncStateHolderEntry(Registry &registry, const ProviderBase &provider, std::shared_ptr<H> holder)
        : ValueEntry<V>(registry, provider), m_holder(std::move(holder))
    {
    }
    H &holderObject() override { return *m_holder; }

    void set(const V &next)
    {
        const auto &previous = this->storedValue();
        this->setValue(previous ? next.carryingOver(*previous) : next);
    }

protected:
    void create() override
    {
        m_holder->m_entry = std::static_pointer_cast<ValueEntry<V>>(this->shared_from_this());
        this->setValue(V::loading());
        startBuild();
    }

    void rebuild() override
    {
        this->m_retries = 0;
        set(V::loading());
        startBuild();
    }

private:
    void startBuild()
    {
        const quint64 generation = ++this->m_generation;
        this->m_dependencyFailures.clear();
        auto self = std::static_pointer_cast<AsyncStateHolderEntry>(this->shared_from_this());
        runBuild(m_holder, self, generation);
    }

    // Fire and forget: every outcome is handled here, nothing escapes.
    static QCoro::Task<void> runBuild(std::shared_ptr<H> holder, std::weak_ptr<AsyncStateHolderEntry> weak,
                                      quint64 generation)
    {
        std::optional<S> result;
        std::exception_ptr failure;
        try {
            result.emplace(co_await holder->build());
        } catch (...) {
            failure = std::current_exception();
        }
        auto entry = weak.lock();
        if (!entry || entry->isTornDown() || entry->m_generation != generation)
            co_return;
        if (failure)
            entry->failed(failure);
        else
            entry->setValue(V::data(std::move(*result)));
    }

    void failed(const std::exception_ptr &failure)
    {
        if (!this->shouldRetry(failure)) {
            set(V::error(failure));
            return;
        }
        const auto &current = this->storedValue();
        this->setValue((current ? *current : V::loading()).retrying(failure));
        this->scheduleRetry([this] {
            this->runDisposeHooks();
            this->closeWatches();
            this->closeListens();
            startBuild();
        });
    }

    std::shared_ptr<H> m_holder;
};

template <class S>
void StateHolder<S>::setState(S next)
{
    entry().setValue(std::move(next));
}

template <class S>
void AsyncStateHolder<S>::setState(const AsyncValue<S> &next)
{
    auto &e = entry();
    e.setValue(next.carryingOver(e.current()));
}

// ---------------------------------------------------------------------------------------------
// Ref

template <class P>
ValueEntry<typename P::Value> &Ref::entryOf(const P &provider)
{
    auto entry = registry().entryFor(provider);
    return static_cast<ValueEntry<typename P::Value> &>(*entry);
}

template <class V>
V Ref::valueOf(ValueEntry<V> &entry)
{
    try {
        return entry.current();
    } catch (...) {
        // Remembered so that the owner's own failure is not retried when it is this one.
        if (m_ownerEntry)
            m_ownerEntry->m_dependencyFailures.push_back(std::current_exception());
        throw;
    }
}

template <class P>
typename P::Value Ref::watch(const P &provider)
{
    auto &entry = entryOf(provider);
    m_owner->m_watches.push_back(entry.addWatcher(m_owner));
    return valueOf(entry);
}

template <class P>
typename P::Value Ref::read(const P &provider)
{
    return valueOf(entryOf(provider));
}

template <class P>
typename P::Holder &Ref::holder(const P &provider)
{
    auto entry = registry().entryFor(provider);
    return dynamic_cast<HolderAccess<typename P::Holder> &>(*entry).holderObject();
}

template <class P, class Callback>
Subscription Ref::listen(const P &provider, Callback callback)
{
    auto &entry = entryOf(provider);
    Subscription subscription = entry.addListener(std::move(callback));
    m_owner->m_listens.push_back(subscription);
    return subscription;
}

} // namespace vexo
