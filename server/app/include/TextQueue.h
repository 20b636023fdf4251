// The dialog's queue of message texts: first in, first out, in a ring of
// strings that keep their storage when a text leaves. Once the ring has grown
// to the longest backlog and each slot to its longest text, queueing a text
// allocates nothing, so a busy run costs the worker no allocation per packet.
// Not locked: its owner guards it.
#ifndef CORVANE_TEXTQUEUE_H
#define CORVANE_TEXTQUEUE_H

#include <cstddef>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

class CTextQueue {
  public:
    class const_iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::string;
        using difference_type = std::ptrdiff_t;
        using pointer = const std::string*;
        using reference = const std::string&;

        const_iterator(const CTextQueue* pQueue, size_t nIndex) : m_pQueue(pQueue), m_nIndex(nIndex) {}
        reference operator*() const { return m_pQueue->At(m_nIndex); }
        pointer operator->() const { return &m_pQueue->At(m_nIndex); }
        const_iterator& operator++() {
            ++m_nIndex;
            return *this;
        }
        bool operator==(const const_iterator& o) const { return m_nIndex == o.m_nIndex; }
        bool operator!=(const const_iterator& o) const { return m_nIndex != o.m_nIndex; }

      private:
        const CTextQueue* m_pQueue;
        size_t m_nIndex; // 0 = front
    };

    bool empty() const { return m_nCount == 0; }
    size_t size() const { return m_nCount; }
    const std::string& front() const { return m_Slots[m_nHead]; }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, m_nCount); }

    void push_back(const char* szText) {
        if (m_nCount == m_Slots.size())
            Grow();
        m_Slots[(m_nHead + m_nCount) % m_Slots.size()].assign(szText);
        ++m_nCount;
    }
    void pop_front() {
        m_nHead = (m_nHead + 1) % m_Slots.size();
        --m_nCount;
    }
    void clear() { m_nHead = m_nCount = 0; }
    // Exchanges contents and storage: the owner takes a whole batch out under
    // its lock in constant time and shows it after letting go.
    void swap(CTextQueue& o) {
        m_Slots.swap(o.m_Slots);
        std::swap(m_nHead, o.m_nHead);
        std::swap(m_nCount, o.m_nCount);
    }

  private:
    const std::string& At(size_t nIndex) const { return m_Slots[(m_nHead + nIndex) % m_Slots.size()]; }
    // Doubles the ring, unrolled so that the front is slot 0 again.
    void Grow() {
        std::vector<std::string> slots(m_Slots.empty() ? 16 : 2 * m_Slots.size());
        for (size_t i = 0; i < m_nCount; ++i)
            slots[i].swap(m_Slots[(m_nHead + i) % m_Slots.size()]);
        m_Slots.swap(slots);
        m_nHead = 0;
    }

    std::vector<std::string> m_Slots;
    size_t m_nHead = 0;
    size_t m_nCount = 0;
};

#endif
