// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/ClientsModel.h"

#include <QColor>
#include <QDateTime>

#include <algorithm>
#include <chrono>

#include "protocol/RowExport.h"
#include "server/ClientCommands.h"

namespace {

std::int64_t SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QString TimeText(std::int64_t nUs)
{
    return nUs == 0 ? QString() : QString::fromStdString(ArrivalTimeText(nUs / 1000));
}

}  // namespace

CClientsModel::CClientsModel(ClientRegistry& registry, ClientCommandQueue& commands,
                             QObject* pParent)
    : QAbstractTableModel(pParent), m_registry(registry), m_commands(commands)
{
    m_timer.setInterval(kRefreshMs);
    connect(&m_timer, &QTimer::timeout, this, &CClientsModel::Refresh);
}

int CClientsModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_clients.size());
}

int CClientsModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant CClientsModel::headerData(int nSection, Qt::Orientation orientation, int nRole) const
{
    static const char* const kHeadings[ColumnCount] = {
        "Number", "Sender", "State", "Connected at", "Packages", "Bytes in", "Bytes out",
        "Packages/s", "Unfinished bytes", "Last package at", "Missing", "Repeats"};
    if (orientation != Qt::Horizontal || nRole != Qt::DisplayRole || nSection < 0 ||
        nSection >= ColumnCount)
        return {};
    return QString::fromLatin1(kHeadings[nSection]);
}

QVariant CClientsModel::data(const QModelIndex& index, int nRole) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const ClientInfo& info = Info(index.row());
    if (nRole == Qt::ForegroundRole)
        return info.bOpen ? QVariant() : QVariant(QColor(Qt::gray));
    if (nRole == Qt::TextAlignmentRole && index.column() != Sender && index.column() != State &&
        index.column() != ConnectedAt && index.column() != LastPackageAt)
        return QVariant(Qt::AlignRight | Qt::AlignVCenter);
    if (nRole == RateHistoryRole && index.column() == Rate) {
        QVariantList values;
        const auto it = m_history.find(info.nConnection);
        if (it != m_history.end()) {
            for (std::uint64_t nPackages : it->second.perSecond)
                values.append(static_cast<double>(nPackages));
        }
        return values;
    }
    if (nRole != Qt::DisplayRole)
        return {};
    switch (index.column()) {
    case Number: return QString::number(info.nConnection);
    case Sender: return QString::fromStdString(SenderText(info.sender));
    case ConnectedAt: return TimeText(info.nOpenedUs);
    case Packages: return QString::number(info.totals.nPackages);
    case BytesIn: return QString::number(info.totals.nBytesIn);
    case BytesOut: return QString::number(info.totals.nBytesOut);
    case Rate: return QString::number(PackagesPerSecond(index.row()), 'f', 0);
    case Unfinished: return QString::number(info.nUnfinished);
    case LastPackageAt: return TimeText(info.nLastPackageUs);
    case Missing: return QString::number(info.totals.checks.nMissing);
    case Repeats: return QString::number(info.totals.checks.nRepeats);
    case State:
        return info.bOpen ? QStringLiteral("connected")
                          : QString::fromLatin1(CloseReasonText(info.reason));
    default: return {};
    }
}

// New connections have higher numbers, so they come as rows at the end; anything else (a
// registry that forgot old closed ones) is shown anew.
void CClientsModel::Refresh()
{
    m_registry.Snapshot(m_snapshot);
    const std::int64_t nNowMs = SteadyMs();
    for (const ClientInfo& info : m_snapshot)
        TakeSample(info, nNowMs);
    if (!SameConnections(m_snapshot)) {
        beginResetModel();
        m_clients = m_snapshot;
        endResetModel();
    } else {
        const std::size_t nOld = m_clients.size();
        for (std::size_t i = 0; i < nOld; ++i)
            m_clients[i] = m_snapshot[i];
        if (nOld > 0)
            emit dataChanged(index(0, 0), index(static_cast<int>(nOld) - 1, ColumnCount - 1));
        if (m_snapshot.size() > nOld) {
            beginInsertRows({}, static_cast<int>(nOld), static_cast<int>(m_snapshot.size()) - 1);
            m_clients.insert(m_clients.end(), m_snapshot.begin() + static_cast<long>(nOld), m_snapshot.end());
            endInsertRows();
        }
    }
    ReportFailures();
}

void CClientsModel::SetRefreshing(bool bOn)
{
    if (bOn) {
        Refresh();
        m_timer.start();
    } else {
        m_timer.stop();
    }
}

bool CClientsModel::SameConnections(const std::vector<ClientInfo>& clients) const
{
    if (clients.size() < m_clients.size())
        return false;
    for (std::size_t i = 0; i < m_clients.size(); ++i) {
        if (clients[i].nConnection != m_clients[i].nConnection)
            return false;
    }
    return true;
}

// One sample at or before a second ago is kept, so the rate always spans about a second.
void CClientsModel::TakeSample(const ClientInfo& info, std::int64_t nNowMs)
{
    AddToHistory(info, nNowMs);
    std::deque<Sample>& samples = m_samples[info.nConnection];
    if (!info.bOpen) {
        samples.clear();
        return;
    }
    samples.push_back({nNowMs, info.totals.nPackages});
    while (samples.size() > 2 && samples[1].nMs <= nNowMs - 1000)
        samples.pop_front();
}

// The packages since the last whole second went to the seconds that have ended since, in
// equal parts (more than one when the window was hidden). A closed connection's stays still.
void CClientsModel::AddToHistory(const ClientInfo& info, std::int64_t nNowMs)
{
    RateHistory& history = m_history[info.nConnection];
    const std::int64_t nSecond = nNowMs / 1000;
    if (history.nSecond < 0 || !info.bOpen) {
        history.nSecond = nSecond;
        history.nPackagesThen = info.totals.nPackages;
        return;
    }
    if (nSecond <= history.nSecond)
        return;
    const auto nSeconds = static_cast<std::uint64_t>(nSecond - history.nSecond);
    const std::uint64_t nEach = (info.totals.nPackages - history.nPackagesThen) / nSeconds;
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(nSeconds, kHistorySeconds); ++i)
        history.perSecond.push_back(nEach);
    while (history.perSecond.size() > kHistorySeconds)
        history.perSecond.pop_front();
    history.nSecond = nSecond;
    history.nPackagesThen = info.totals.nPackages;
}

double CClientsModel::PackagesPerSecond(int nRow) const
{
    const auto it = m_samples.find(Info(nRow).nConnection);
    if (it == m_samples.end() || it->second.size() < 2)
        return 0.0;
    const Sample& first = it->second.front();
    const Sample& last = it->second.back();
    if (last.nMs <= first.nMs)
        return 0.0;
    return static_cast<double>(last.nPackages - first.nPackages) * 1000.0 /
           static_cast<double>(last.nMs - first.nMs);
}

bool CClientsModel::Disconnect(int nRow, bool bReset)
{
    if (nRow < 0 || nRow >= rowCount() || !Info(nRow).bOpen)
        return false;
    m_commands.Post({bReset ? ClientCommand::Kind::Reset : ClientCommand::Kind::Disconnect,
                     Info(nRow).nConnection, {}});
    return true;
}

bool CClientsModel::Send(int nRow, std::vector<unsigned char> bytes)
{
    if (nRow < 0 || nRow >= rowCount() || !Info(nRow).bOpen)
        return false;
    m_commands.Post({ClientCommand::Kind::Send, Info(nRow).nConnection, std::move(bytes)});
    return true;
}

void CClientsModel::ClearClosed()
{
    m_registry.ClearClosed();
    std::erase_if(m_samples, [](const auto& item) { return item.second.empty(); });
    std::erase_if(m_history, [this](const auto& item) { return m_samples.count(item.first) == 0; });
    Refresh();
}

void CClientsModel::ReportFailures()
{
    std::vector<ClientCommandFailure> failures;
    m_registry.TakeFailures(failures);
    for (const ClientCommandFailure& failure : failures)
        emit CommandFailed(QStringLiteral("Client %1: %2")
                               .arg(failure.nConnection)
                               .arg(QString::fromStdString(failure.why)));
}
