#ifndef QUV_SESSIONTASK_H
#define QUV_SESSIONTASK_H

// A deferred meta-call: the call's two numbers, its argument count and the argument type ids
// and pointers, both arrays from malloc. The record owns the arguments and the arrays.
struct SessionTask
{
    SessionTask(int first, int second, int count, int *types, void **args);
    ~SessionTask();
    SessionTask(const SessionTask &) = delete;
    SessionTask &operator=(const SessionTask &) = delete;

    int m_iFirst;
    int m_iSecond;
    int m_iCount;
    int *m_pTypes;
    void **m_pArgs;
};

#endif
