#include "ServerThread.h"

#include "WindowOps.h"

// Placeholder until the worker lands.
unsigned ServerThread(const ServerThreadArgs& args)
{
    CloseSocket(args.sockListen);
    args.pOps->PostServerStopped();
    return 0;
}
