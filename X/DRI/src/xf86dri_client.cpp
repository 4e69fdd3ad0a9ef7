// XFree86-DRI client.
