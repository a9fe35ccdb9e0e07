// An echo peer for the multiplexing tests, over the reference smux and yamux
// libraries: "server <smux|yamux> <version> <port>" echoes every stream of
// every session on 127.0.0.1:port; "client <smux|yamux> <version> <port>
// <streams>" opens that many streams at once, sends each a different random
// payload, checks the echo byte for byte and prints "ok".
package main

import (
	"bytes"
	"fmt"
	"io"
	"math/rand"
	"net"
	"os"
	"strconv"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
	"github.com/xtaci/smux"
)

type session interface {
	open() (net.Conn, error)
	accept() (net.Conn, error)
}

type smuxSession struct{ s *smux.Session }

func (m smuxSession) open() (net.Conn, error)   { return m.s.OpenStream() }
func (m smuxSession) accept() (net.Conn, error) { return m.s.AcceptStream() }

type yamuxSession struct{ s *yamux.Session }

func (m yamuxSession) open() (net.Conn, error)   { return m.s.Open() }
func (m yamuxSession) accept() (net.Conn, error) { return m.s.Accept() }

func newSession(proto string, version int, conn net.Conn, client bool) (session, error) {
	if proto == "smux" {
		cfg := smux.DefaultConfig()
		cfg.Version = version
		if client {
			s, err := smux.Client(conn, cfg)
			return smuxSession{s}, err
		}
		s, err := smux.Server(conn, cfg)
		return smuxSession{s}, err
	}
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = io.Discard
	if client {
		s, err := yamux.Client(conn, cfg)
		return yamuxSession{s}, err
	}
	s, err := yamux.Server(conn, cfg)
	return yamuxSession{s}, err
}

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, format+"\n", args...)
	os.Exit(1)
}

func main() {
	if len(os.Args) < 5 {
		fail("usage: muxpeer server|client smux|yamux version port [streams]")
	}
	proto := os.Args[2]
	version, _ := strconv.Atoi(os.Args[3])
	addr := "127.0.0.1:" + os.Args[4]
	// Never outlive a test that forgot us.
	time.AfterFunc(60*time.Second, func() { fail("timed out") })
	if os.Args[1] == "server" {
		ln, err := net.Listen("tcp", addr)
		if err != nil {
			fail("listen: %v", err)
		}
		for {
			conn, err := ln.Accept()
			if err != nil {
				fail("accept: %v", err)
			}
			go func() {
				s, err := newSession(proto, version, conn, false)
				if err != nil {
					fmt.Fprintln(os.Stderr, "session:", err)
					return
				}
				for {
					st, err := s.accept()
					if err != nil {
						return
					}
					go func() {
						io.Copy(st, st)
						st.Close()
					}()
				}
			}()
		}
	}
	streams, _ := strconv.Atoi(os.Args[5])
	conn, err := net.Dial("tcp", addr)
	if err != nil {
		fail("dial: %v", err)
	}
	s, err := newSession(proto, version, conn, true)
	if err != nil {
		fail("session: %v", err)
	}
	var wg sync.WaitGroup
	errs := make(chan error, streams)
	for i := 0; i < streams; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			st, err := s.open()
			if err != nil {
				errs <- err
				return
			}
			defer st.Close()
			payload := make([]byte, 1+(i*7919)%200000)
			rand.New(rand.NewSource(int64(i))).Read(payload)
			go st.Write(payload)
			got := make([]byte, len(payload))
			if _, err := io.ReadFull(st, got); err != nil {
				errs <- fmt.Errorf("stream %d: %v", i, err)
				return
			}
			if !bytes.Equal(got, payload) {
				errs <- fmt.Errorf("stream %d: echo differs", i)
			}
		}(i)
	}
	wg.Wait()
	close(errs)
	for err := range errs {
		fail("%v", err)
	}
	fmt.Println("ok")
}
