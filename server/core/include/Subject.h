// Subjects and observers: how the server's objects report what they do
// without knowing who shows it.
//
// A message is a code and a text of at most 1023 characters. It is delivered
// at once, on the thread of the subject that sends it; the text passed to
// Update points into the subject's own buffer and is valid only during the
// call, so an observer that keeps it copies it. An observer runs on whatever
// thread notifies (mostly the server's worker), so it must not touch windows,
// and it must not call back into the subject that notifies it.
//
// The observer list has no lock: observers are attached before the work that
// may notify from another thread begins and detached only after it has ended.
// Subjects never own their observers.
#ifndef CORVANE_SUBJECT_H
#define CORVANE_SUBJECT_H

#include <vector>

// Message codes.
#define MSG_SERVER_ERROR 0 // server: "WSAStartup() error", "Peer Disconnect!", "Select Failed!", ...
#define MSG_SERVER_INFO 1  // server: start, connect, stop, request summaries
#define MSG_SERVER_ENDED 2 // server: the worker thread has ended; empty text
#define MSG_BOARD 10       // loader: every board message

constexpr int TAVRO_MSG_TEXT_CHARS = 1024; // text buffer, terminator included

class IObserver {
  public:
    virtual void Update(int nCode, const char* szText) {
        (void)nCode;
        (void)szText;
    }

  protected:
    ~IObserver() = default; // never deleted through this base
};

class ISubject {
  public:
    virtual void Attach(IObserver* pObserver) { (void)pObserver; }
    virtual void Detach(IObserver* pObserver) { (void)pObserver; }
    virtual void Notify() {}

  protected:
    ~ISubject() = default; // never deleted through this base
};

// What both subjects (server and loader) hold and do alike.
class CSubject : public ISubject {
  public:
    CSubject();

    void Attach(IObserver* pObserver) override; // appended; duplicates allowed
    void Detach(IObserver* pObserver) override; // first equal entry; order kept
    void Notify() override;                     // every observer, first to last

    // Stores code and text (cut at 1023 characters); does not notify.
    void SetMessage(int nCode, const char* szText);
    void DetachAll();

    std::vector<IObserver*> m_Observers; // not owned
    int m_nMsgCode;
    char m_szMsg[TAVRO_MSG_TEXT_CHARS];

  protected:
    ~CSubject() = default;
};

#endif
