#pragma once

#include <QFutureWatcher>
#include <QObject>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <type_traits>
#include <utility>

namespace tovan {

// Runs `work` on `pool` and hands its result to `done` on `context`'s thread. When
// `context` is destroyed first, the result is dropped: the watcher that would deliver it
// is a child of `context` and goes with it.
template <class Work, class Done>
void runInBackground(QThreadPool* pool, QObject* context, Work work, Done done)
{
    using Result = std::invoke_result_t<Work>;
    auto* watcher = new QFutureWatcher<Result>(context);
    QObject::connect(watcher, &QFutureWatcherBase::finished, context, [watcher, done = std::move(done)]() mutable {
        done(watcher->result());
        watcher->deleteLater();
    });
    watcher->setFuture(QtConcurrent::run(pool, std::move(work)));
}

// The same on the shared pool. Work that may block for long (a process that waits on the
// network) takes a pool of its own instead, so that it cannot starve everyone else's.
template <class Work, class Done>
void runInBackground(QObject* context, Work work, Done done)
{
    runInBackground(QThreadPool::globalInstance(), context, std::move(work), std::move(done));
}

} // namespace tovan
