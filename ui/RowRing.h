// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <vector>

// A sequence of rows kept in a ring: appending at the back and dropping from the front, as
// the package table does all the time, reuse the same slots instead of allocating.
template <class T>
class CRowRing {
public:
    std::size_t Count() const { return m_nCount; }
    bool IsEmpty() const { return m_nCount == 0; }
    T& operator[](std::size_t i) { return m_slots[Slot(i)]; }
    const T& operator[](std::size_t i) const { return m_slots[Slot(i)]; }
    T& Back() { return (*this)[m_nCount - 1]; }

    T& PushBack()
    {
        if (m_nCount == m_slots.size())
            Grow();
        ++m_nCount;
        Back() = T{};
        return Back();
    }

    // Dropped slots keep their storage for the next rows; their contents are cleared.
    void PopFront(std::size_t nCount)
    {
        for (std::size_t i = 0; i < nCount && m_nCount > 0; ++i) {
            m_slots[m_nHead] = T{};
            m_nHead = Slot(1);
            --m_nCount;
        }
    }

    void Clear() { PopFront(m_nCount); }

private:
    std::size_t Slot(std::size_t i) const { return (m_nHead + i) % m_slots.size(); }

    void Grow()
    {
        std::vector<T> newSlots(m_slots.empty() ? 64 : 2 * m_slots.size());
        for (std::size_t i = 0; i < m_nCount; ++i)
            newSlots[i] = std::move((*this)[i]);
        m_slots = std::move(newSlots);
        m_nHead = 0;
    }

    std::vector<T> m_slots;
    std::size_t m_nHead = 0;
    std::size_t m_nCount = 0;
};
