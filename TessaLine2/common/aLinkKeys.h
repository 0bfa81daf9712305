#pragma once
/// @file
/// Keys for link servers and their clients beyond loopback (CurveZMQ certificates).
///
/// Without keys a link server admits any client that reaches its port; with keys a server admits
/// only clients whose public certificate lies in its allowed folder, and the traffic between them
/// is encrypted. A client with keys connects only to a server that proves the key in the server
/// certificate it was given: a server that can't is never used.
///
/// Keys are opt-in and process-wide: once set, every link server started afterwards that serves
/// beyond loopback uses the server keys, and every client stream made afterwards to an address
/// other than a loopback one uses the client keys. Loopback needs no keys: a local-only server
/// and a client of 127.0.0.1 always speak plainly, so local programs work unchanged.
///
/// A key folder holds (every file and folder owner-only, made so by aLinkKeys_Create):
/// @verbatim
///   server.cert, server.cert_secret   the link server's certificate (public part, and both parts)
///   client.cert, client.cert_secret   this host's client certificate
///   allowed/                          the public certificates of the clients a server admits;
///                                     this-host.cert, the public part of client.cert, so that a
///                                     program reaches the server it runs itself
/// @endverbatim
/// A client's public certificate is copied into a server's allowed folder to admit it; a server's
/// public certificate (server.cert) is copied to the client to let it connect.
///
/// Threads: the setters may be called from any thread; a setting takes effect for the servers and
/// client streams made after it.
///
/// Errors: aErrParam for a missing argument and aErrNotFound for a certificate that is not there;
/// the declarations below name the rest.

#include <cstddef>

#include "aError.h"
#include "aExport.h"

inline constexpr const char* aLINKKEYS_SERVER_CERT = "server.cert";
inline constexpr const char* aLINKKEYS_CLIENT_CERT = "client.cert";
inline constexpr const char* aLINKKEYS_SECRET_SUFFIX = "_secret";
inline constexpr const char* aLINKKEYS_ALLOWED_FOLDER = "allowed";
inline constexpr const char* aLINKKEYS_OWN_CLIENT_CERT = "this-host.cert";

/// The default key folder: "$XDG_CONFIG_HOME/tessaline2", else "$HOME/.config/tessaline2". Writes
/// it into `text` and returns its length; 0, writing nothing, when neither variable is set to an
/// absolute path or `size` is too small.
TESSALINE2_API size_t aLinkKeys_DefaultFolder(char* text, size_t size);

/// Makes `folder` (and its parents) and its allowed folder, owner-only, a new server and client
/// certificate in it where none is yet (existing certificates are kept), and admits the client
/// certificate to the folder's own server (allowed/this-host.cert). aErrParam for a null or
/// empty folder; aErrIO when a folder or a file can't be made or made owner-only.
TESSALINE2_API aErr aLinkKeys_Create(const char* folder);

/// Link servers started from now on that serve beyond loopback use the server certificate of
/// `folder` and admit only the clients whose public certificates are in its allowed folder. Null:
/// no keys from now on. aErrNotFound when the folder holds no server certificate; aErrParam for an
/// empty text.
TESSALINE2_API aErr aLinkKeys_UseServerKeys(const char* folder);

/// Client streams made from now on to an address other than a loopback one connect with the client
/// certificate `clientCert` (the "_secret" file, or its public file beside it) and accept only the
/// server whose public certificate is `serverCert`. Nulls: no keys from now on. aErrNotFound when a
/// certificate can't be read; aErrParam when only one of the two is given.
TESSALINE2_API aErr aLinkKeys_UseClientKeys(const char* clientCert, const char* serverCert);
