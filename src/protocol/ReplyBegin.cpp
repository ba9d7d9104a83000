/*
 * Starts the reading of a reply either through soap_begin_recv or, when the id and pointer tables
 * are known to be empty, through the same steps without clearing them. beginReply chooses;
 * beginQuickly frees the last message's temporaries and renews the namespace table, and
 * beginReading then resets the input state, tells the kind of input from its first bytes and
 * handles the HTTP head, forms and attachment headers. The choice rests on a flag kept for the
 * context, which beginReply sets from the modes and noteReplyReadingEnded may lower, so the latter
 * belongs between one reply and the next beginReply.
 */
#include "protocol/ReplyBegin.h"

#include "protocol/CallTransport.h"
#include "soapH.h"

#include <cstdlib>
#include <ctime>

namespace relaygate {

namespace {

// Modes under which gSOAP's reader enters the id and href attributes it
// meets into the id table.
bool readingMayEnterIds(const struct soap* soap)
{
    // Both mode words count: beginReading clears the attachment bits in imode and sets them in
    // mode once the input shows them.
    return (soap->imode & SOAP_XML_TREE) == 0 ||
           ((soap->imode | soap->mode) & (SOAP_XML_GRAPH | SOAP_ENC_MTOM | SOAP_ENC_DIME | SOAP_ENC_MIME)) != 0;
}

bool isBlank(soap_wchar c)
{
    // EOF is -1, so c + 1 is 0 and the test fails; the loops that skip blanks therefore stop at
    // the end of input.
    return c + 1 > 0 && c <= 32;
}

// soap_free_temp without the table walks.
void freeTemporaries(struct soap* soap)
{
    for (struct soap_nlist* np = soap->nlist; np != nullptr;) {
        struct soap_nlist* next = np->next;
        SOAP_FREE(soap, np);
        np = next;
    }
    soap->nlist = nullptr;
    // Each call ends the current block and takes it off the list, which is what ends the loop.
    while (soap->blist != nullptr)
        soap_end_block(soap, nullptr);
    for (struct soap_attribute* tp = soap->attributes; tp != nullptr;) {
        struct soap_attribute* next = tp->next;
        if (tp->value != nullptr)
            SOAP_FREE(soap, tp->value);
        SOAP_FREE(soap, tp);
        tp = next;
    }
    soap->attributes = nullptr;
    if (soap->labbuf != nullptr)
        SOAP_FREE(soap, soap->labbuf);
    soap->labbuf = nullptr;
    soap->lablen = 0;
    soap->labidx = 0;
    // The out strings hang off the table's entries, so they are freed before the table; an entry
    // with a null id ends it.
    if (struct Namespace* ns = soap->local_namespaces) {
        for (; ns->id != nullptr; ++ns)
            if (ns->out != nullptr) {
                SOAP_FREE(soap, ns->out);
                ns->out = nullptr;
            }
        SOAP_FREE(soap, soap->local_namespaces);
        soap->local_namespaces = nullptr;
    }
    while (soap->xlist != nullptr) {
        struct soap_xlist* next = soap->xlist->next;
        SOAP_FREE(soap, soap->xlist);
        soap->xlist = next;
    }
}

// What soap_begin_recv does after the context's reset, step for step.
int beginReading(struct soap* soap)
{
    // Chunked mode left in imode would have the next HTTP head read as chunks, so the I/O bits are
    // cleared and chunking passes to omode.
    if ((soap->imode & SOAP_IO) == SOAP_IO_CHUNK) {
        soap->imode &= ~SOAP_IO;
        soap->omode = (soap->omode & ~SOAP_IO) | SOAP_IO_CHUNK;
    }
    soap->imode &= ~(SOAP_ENC_DIME | SOAP_ENC_MIME | SOAP_ENC_ZLIB);
    soap->mode = soap->imode;
    // keep_alive is settled first because it decides the buffer: without it, bytes still buffered
    // are dropped; with it, they are read as the start of this reply.
    if (!(soap->mode & SOAP_IO_KEEPALIVE))
        soap->keep_alive = 0;
    if (!soap->keep_alive)
        soap->buflen = soap->bufidx = 0;
    soap->null = 0;
    soap->position = 0;
    soap->mustUnderstand = 0;
    soap->shaky = 0;
    soap->ahead = 0;
    soap->peeked = 0;
    soap->level = 0;
    soap->part = SOAP_BEGIN_RECV;
    soap->count = 0;
    soap->length = 0;
    soap->cdata = 0;
    if (!(soap->mode & SOAP_ENC_PLAIN)) {
        *soap->endpoint = '\0';
        soap->action = nullptr;
        soap->fform = nullptr;
    }
    soap->header = nullptr;
    soap->fault = nullptr;
    soap->status = 0;
    soap->body = 1;
    soap->dom = nullptr;
    soap->dime.count = 0;
    soap->dime.chunksize = 0;
    soap->dime.buflen = 0;
    soap->dime.list = nullptr;
    soap->dime.first = nullptr;
    soap->dime.last = nullptr;
    soap->mime.list = nullptr;
    soap->mime.first = nullptr;
    soap->mime.last = nullptr;
    soap->mime.boundary = nullptr;
    soap->mime.start = nullptr;
    soap->start = static_cast<ULONG64>(std::time(nullptr));
    if (soap->fprepareinitrecv && (soap->error = soap->fprepareinitrecv(soap)) != SOAP_OK)
        return soap->error;

    soap_wchar c = soap_getchar(soap);
    while (isBlank(c))
        c = soap_getchar(soap);
    if (c == '-' && soap_get0(soap) == '-') {
        soap->mode |= SOAP_ENC_MIME;
    } else if ((c & 0xFFFC) == (SOAP_DIME_VERSION | SOAP_DIME_MB) && (soap_get0(soap) & 0xFFF0) == 0x20) {
        soap->mode |= SOAP_ENC_DIME;
    } else {
        // EF BB BF is the UTF-8 byte order mark, which is dropped and turns Latin input off. With
        // another third byte the three are decoded as one character: EF BB BE gives 0xFEFE.
        if (c == 0xEF && soap_get0(soap) == 0xBB) {
            soap_get1(soap);
            c = soap_get1(soap);
            if (c == 0xBF) {
                soap->mode &= ~SOAP_ENC_LATIN;
                c = soap_getchar(soap);
            } else {
                c = (0x0F << 12) | (0xBB << 6) | (c & 0x3F);
            }
        } else if ((c == 0xFE && soap_get0(soap) == 0xFF) || (c == 0xFF && soap_get0(soap) == 0xFE)) {
            return soap->error = SOAP_UTF_ERROR;
        }
        while (isBlank(c))
            c = soap_getchar(soap);
    }
    if (static_cast<int>(c) == EOF)
        return soap->error = SOAP_CHK_EOF;
    // The character goes back into soap->ahead, where readCommonHead requires it to match the byte
    // before bufidx.
    soap_unget(soap, c);

    // A letter means an HTTP head, as in "HTTP/1.1"; XML starts with '<' and does not enter this
    // branch.
    if (((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) &&
        !(soap->mode & (SOAP_ENC_MIME | SOAP_ENC_DIME | SOAP_ENC_ZLIB | SOAP_ENC_PLAIN))) {
        // The head reader reports through imode, as readCommonHead does for a chunked body. Its
        // result becomes the mode of this reply alone, and the saved imode is put back for later
        // ones.
        const soap_mode m = soap->imode;
        soap->error = soap->fparse(soap);
        soap->mode = soap->imode;
        soap->imode = m;
        if ((soap->mode & SOAP_IO) == SOAP_IO_CHUNK) {
            // Body bytes that came with the head are still in chunk framing. With the head ending
            // at 200 and 500 bytes buffered, chunkbuflen keeps 500 and buflen drops to 200, so the
            // next read finds the buffer empty and starts at a chunk size.
            soap->chunkbuflen = soap->buflen;
            soap->buflen = soap->bufidx;
            soap->chunksize = 0;
        }
        if (soap->fpreparerecv && (soap->mode & SOAP_IO) != SOAP_IO_CHUNK && soap->buflen > soap->bufidx) {
            const int r = soap->fpreparerecv(soap, soap->buf + soap->bufidx, soap->buflen - soap->bufidx);
            if (r)
                return soap->error = r;
        }
        if (soap->error && soap->error < SOAP_STOP) {
            // With an HTTP status, the body's text becomes the detail of the fault; it is fetched
            // before soap_end_recv finishes the input.
            if (soap->status >= 200 && soap->status < 600) {
                const char* s = soap_http_get_body(soap, nullptr);
                (void)soap_end_recv(soap);
                if (soap->status >= 300)
                    soap->keep_alive = 0;
                return soap_set_receiver_error(soap, "HTTP Error", s, soap->status);
            }
            return soap->error;
        }
        // The status itself is the error here, even a good one: a 200 with "Content-Length: 0"
        // returns 200, not SOAP_OK.
        if (!soap->body && soap->status >= 200 && soap->status < 600)
            return soap->error = soap->status;
        // Request methods share soap->status with HTTP statuses. A reply's 200 or 500 lies below
        // SOAP_POST and skips the switch.
        if (soap->status > SOAP_POST) {
            soap->fform = nullptr;
            switch (soap->status) {
            case SOAP_GET:
                // The body is skipped and the input ended before the handler runs; PUT and PATCH
                // leave the body for their handlers to read.
                if (soap_http_skip_body(soap) || soap_end_recv(soap))
                    return soap->error;
                soap->error = soap->fget(soap);
                break;
            case SOAP_PUT:
                soap->error = soap->fput(soap);
                break;
            case SOAP_PATCH:
                soap->error = soap->fpatch(soap);
                break;
            case SOAP_DEL:
                if (soap_http_skip_body(soap) || soap_end_recv(soap))
                    return soap->error;
                soap->error = soap->fdel(soap);
                break;
            case SOAP_HEAD:
                if (soap_http_skip_body(soap) || soap_end_recv(soap))
                    return soap->error;
                soap->error = soap->fhead(soap);
                break;
            case SOAP_OPTIONS:
                if (soap_http_skip_body(soap) || soap_end_recv(soap))
                    return soap->error;
                soap->error = soap->fopt(soap);
                break;
            default:
                if (soap_http_skip_body(soap) || soap_end_recv(soap))
                    return soap->error;
                return 405;
            }
            // A handler that succeeded has dealt with the message, so SOAP_STOP keeps the caller
            // from reading on. Only SOAP_FORM with a form handler set continues below.
            if (soap->error == SOAP_OK)
                return soap->error = SOAP_STOP;
            if (soap->error != SOAP_FORM || !soap->fform)
                return soap->error;
            soap->error = SOAP_OK;
        }
        if (soap->fform) {
            soap->error = soap->fform(soap);
            soap->fform = nullptr;
            if (soap->error == SOAP_OK)
                return soap->error = SOAP_STOP;
            // A 404 from the form handler on a POST means it did not take the message, which is
            // then read as usual.
            if (soap->status != SOAP_POST || soap->error != 404)
                return soap->error;
            soap->error = SOAP_OK;
        }
        if (!soap->body)
            return soap->error = SOAP_NO_DATA;
    } else if (soap->fform) {
        soap->error = soap->fform(soap);
        soap->fform = nullptr;
        if (soap->error == SOAP_OK)
            return soap->error = SOAP_STOP;
        if (soap->error != 404)
            return soap->error;
        soap->error = SOAP_OK;
    }

    if ((soap->mode & SOAP_ENC_MIME)) {
        do {
            c = soap_getchar(soap);
            if (static_cast<int>(c) == EOF)
                return soap->error = SOAP_CHK_EOF;
        } while (c != '-' || soap_get0(soap) != '-');
        soap_unget(soap, c);
        if (soap_getmimehdr(soap))
            return soap->error;
        // When a start id is given, attachments are received until the last one read matches it or
        // has no id.
        if (soap->mime.start) {
            do {
                if (!soap->mime.last->id)
                    break;
                if (!soap_match_cid(soap, soap->mime.start, soap->mime.last->id))
                    break;
            } while (soap_recv_mime_attachment(soap, nullptr));
        }
        if (soap_http_header_attribute(soap, soap->mime.first->type, "application/dime"))
            soap->mode |= SOAP_ENC_DIME;
    }
    if ((soap->mode & SOAP_ENC_DIME)) {
        if (soap_getdimehdr(soap))
            return soap->error;
        if ((soap->dime.flags & SOAP_DIME_CF)) {
            soap->dime.chunksize = soap->dime.size;
            // A chunk wholly in the buffer is fenced off: with bufidx 12, buflen 1000 and size
            // 500, buflen becomes 512 and dime.buflen keeps 1000. With size 2000, chunksize
            // becomes the 1012 bytes still to come.
            if (soap->buflen - soap->bufidx >= soap->dime.chunksize) {
                soap->dime.buflen = soap->buflen;
                soap->buflen = soap->bufidx + soap->dime.chunksize;
            } else {
                soap->dime.chunksize -= soap->buflen - soap->bufidx;
            }
        }
        // The bytes already buffered count towards recv_maxlength; a limit of 0 means none.
        soap->count = soap->buflen - soap->bufidx;
        if (soap->recv_maxlength && soap->count > soap->recv_maxlength)
            return soap->error = SOAP_EOF;
    }
    return SOAP_OK;
}

int beginQuickly(struct soap* soap)
{
    soap->error = SOAP_OK;
    soap->recverror = SOAP_OK;
    // This has to precede soap_set_local_namespaces, because it frees the local namespace table
    // that call builds.
    freeTemporaries(soap);
    soap_set_local_namespaces(soap);
    soap->version = 0;
    return beginReading(soap);
}

}  // namespace

int beginReply(struct soap* soap)
{
    // Pointer table entries live in the blocks of soap->pblk, which are
    // freed only together with the table's clearing.
    const bool quick = quickReplyBeginOn(soap) && idTableKnownEmpty(soap) && soap->pblk == nullptr;
    const int status = quick ? beginQuickly(soap) : soap_begin_recv(soap);
    // Set after either path, and even on failure, because attachment bits appear in mode only once
    // reading has begun.
    setIdTableKnownEmpty(soap, !readingMayEnterIds(soap));
    return status;
}

void setQuickReplyBegin(struct soap* soap, bool on)
{
    setQuickReplyBeginOn(soap, on);
}

// Looks at the modes again, since they may have changed after beginReply. It only lowers the flag;
// raising it is left to beginReply.
void noteReplyReadingEnded(struct soap* soap)
{
    if (readingMayEnterIds(soap))
        setIdTableKnownEmpty(soap, false);
}

}  // namespace relaygate
