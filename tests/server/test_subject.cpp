// Subjects deliver each message at once, to every attached entry in order.
#include <Subject.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Probe : IObserver {
    explicit Probe(std::vector<std::string>& log, const char* szName) : log(log), name(szName) {}
    void Update(int nCode, const char* szText) override {
        log.push_back(name + ":" + std::to_string(nCode) + ":" + (szText != nullptr ? szText : "<null>"));
    }
    std::vector<std::string>& log;
    std::string name;
};

struct Subject : CSubject {
    void Send(int nCode, const char* szText) {
        SetMessage(nCode, szText);
        Notify();
    }
};

TEST(Subject, DeliversInAttachOrderAndDetachRemovesOneEntry) {
    std::vector<std::string> log;
    Probe a(log, "a"), b(log, "b");
    Subject s;
    s.Send(1, "nobody listens"); // no observer: nothing happens
    s.Attach(&a);
    s.Attach(&b);
    s.Attach(&a);
    s.Send(MSG_SERVER_INFO, "x");
    EXPECT_EQ(log, (std::vector<std::string>{"a:1:x", "b:1:x", "a:1:x"}));

    log.clear();
    s.Detach(&a);                                 // the first entry only
    s.Detach(reinterpret_cast<IObserver*>(&log)); // not attached: nothing happens
    s.Send(MSG_SERVER_ENDED, "");
    EXPECT_EQ(log, (std::vector<std::string>{"b:2:", "a:2:"})) << "the empty text arrives as a string";

    s.DetachAll();
    EXPECT_TRUE(s.m_Observers.empty());
}

// Observers that detach themselves (or another) inside Update: everyone still
// attached when the message was sent, and not detached before its turn, gets
// it exactly once; the order is kept.
TEST(Subject, DetachingInsideUpdateMakesNoOtherObserverMissTheMessage) {
    struct Leaver : Probe {
        Leaver(std::vector<std::string>& log, const char* szName, Subject& s, IObserver* pWhom)
            : Probe(log, szName), s(s), pWhom(pWhom) {}
        void Update(int nCode, const char* szText) override {
            Probe::Update(nCode, szText);
            s.Detach(pWhom != nullptr ? pWhom : this);
        }
        Subject& s;
        IObserver* pWhom;
    };
    std::vector<std::string> log;
    Subject s;
    Probe b(log, "b"), d(log, "d");
    Leaver a(log, "a", s, nullptr), c(log, "c", s, &d); // a leaves itself, c takes d away
    for (IObserver* p : std::vector<IObserver*>{&a, &b, &c, &d, &b})
        s.Attach(p);
    s.Send(1, "x");
    EXPECT_EQ(log, (std::vector<std::string>{"a:1:x", "b:1:x", "c:1:x", "b:1:x"}));
    log.clear();
    s.Send(1, "y"); // a and d are gone; c finds nobody to take away
    EXPECT_EQ(log, (std::vector<std::string>{"b:1:y", "c:1:y", "b:1:y"}));
}

TEST(Subject, LongTextIsCutToTheBuffer) {
    Subject s;
    const std::string longText(5000, 'x');
    s.SetMessage(MSG_BOARD, longText.c_str());
    EXPECT_EQ(std::string(s.m_szMsg), longText.substr(0, TAVRO_MSG_TEXT_CHARS - 1));
    EXPECT_EQ(s.m_nMsgCode, MSG_BOARD);
}

} // namespace
