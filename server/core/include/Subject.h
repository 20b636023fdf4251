// Subjects and observers: how the server's objects report what they do
// without knowing who shows it.
//
// A message is a code and a text of at most 1023 characters. It is delivered
// at once, on the thread of the subject that sends it; the text passed to
// Update points into the subject's own buffer and is valid only during the
// call, so an observer that keeps it copies it. An observer runs on whatever
// thread notifies (mostly the server's worker), so it must not touch windows;
// from Update it may attach or detach observers of the notifying subject but
// call nothing else of it.
//
// The observer list is guarded by the subject's own (recursive) lock, held
// while a message is delivered. So Attach, Detach and DetachAll may be called
// from any thread, and once Detach or DetachAll has returned the observer gets
// no further call: it waits for a delivery in progress. The owner of a worker
// can therefore detach right after the worker's last message without racing
// the end of that delivery. Lock order: a subject's lock before the observer's
// own locks; Update must not wait for a thread that might be delivering.
// Subjects never own their observers.
#ifndef CORVANE_SUBJECT_H
#define CORVANE_SUBJECT_H

#include <mutex>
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

    std::vector<IObserver*> m_Observers; // not owned; guarded by m_ObserverLock
    int m_nMsgCode;
    char m_szMsg[TAVRO_MSG_TEXT_CHARS];

  protected:
    ~CSubject() = default;
    // SetMessage and Notify as one step, so that two threads sending at once
    // cannot mix code and text.
    void SendMessageNow(int nCode, const char* szText);

  private:
    std::recursive_mutex m_ObserverLock;
    size_t m_nNextToNotify = 0; // during Notify: index of the next observer to call; guarded by m_ObserverLock
};

#endif
