// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QAbstractTableModel>
#include <QTimer>

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "server/ClientRegistry.h"

class ClientCommandQueue;

// The Clients window's rows: one per connection of the session, refreshed from the
// registry's snapshot on a timer (the worker is never waited for), closed ones greyed until
// ClearClosed. Commands go to the worker through the queue.
class CClientsModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { Number, Sender, State, ConnectedAt, Packages, BytesIn, BytesOut, Rate, Unfinished,
                  LastPackageAt, Missing, Repeats, ColumnCount };
    static constexpr int kRefreshMs = 250;
    // The Rate column's data in this role: the packages of each of the connection's last
    // whole seconds, the oldest first, at most kHistorySeconds of them (a QVariantList).
    static constexpr int RateHistoryRole = Qt::UserRole + 1;
    static constexpr std::size_t kHistorySeconds = 60;

    CClientsModel(ClientRegistry& registry, ClientCommandQueue& commands, QObject* pParent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int nRole = Qt::DisplayRole) const override;
    QVariant headerData(int nSection, Qt::Orientation orientation, int nRole) const override;

    // Takes a new snapshot now; the timer does so every kRefreshMs while running.
    void Refresh();
    void SetRefreshing(bool bOn);
    const ClientInfo& Info(int nRow) const { return m_clients[static_cast<std::size_t>(nRow)]; }
    // Packages per second over the last second.
    double PackagesPerSecond(int nRow) const;

    // Orderly close, or with `bReset` a reset. False when the row is not connected.
    bool Disconnect(int nRow, bool bReset);
    // Sends `bytes` (a framed package) to the row's client.
    bool Send(int nRow, std::vector<unsigned char> bytes);
    void ClearClosed();

signals:
    // A command the worker could not carry out: "Client 3: the client is gone".
    void CommandFailed(const QString& strText);

private:
    struct Sample {
        std::int64_t nMs;
        std::uint64_t nPackages;
    };
    // Packages per whole second, as far as the samples tell them.
    struct RateHistory {
        std::int64_t nSecond = -1;
        std::uint64_t nPackagesThen = 0;
        std::deque<std::uint64_t> perSecond;
    };
    void TakeSample(const ClientInfo& info, std::int64_t nNowMs);
    void AddToHistory(const ClientInfo& info, std::int64_t nNowMs);
    bool SameConnections(const std::vector<ClientInfo>& clients) const;
    void ReportFailures();

    ClientRegistry& m_registry;
    ClientCommandQueue& m_commands;
    std::vector<ClientInfo> m_clients;
    std::vector<ClientInfo> m_snapshot;
    std::map<std::uint64_t, std::deque<Sample>> m_samples;
    std::map<std::uint64_t, RateHistory> m_history;
    QTimer m_timer;
};
