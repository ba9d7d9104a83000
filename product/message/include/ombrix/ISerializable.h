#ifndef OMBRIX_ISERIALIZABLE_H
#define OMBRIX_ISERIALIZABLE_H

#include <ombrix/MessageExport.h>

// A payload that the Serializer turns into one XML element and back.
class OMBRIX_MESSAGE_API ISerializable {
public:
    virtual ~ISerializable();
};

#endif
