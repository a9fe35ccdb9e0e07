// A QUIC peer over quic-go for the driver's peer tests, built offline in
// GOPATH mode from Debian's package.
//
//	quicpeer server ADDR CERT KEY     echo every stream and datagram (ALPN "echo")
//	quicpeer client ADDR              streams and datagrams against an echo server
//	quicpeer h3server ADDR CERT KEY   HTTP/3: "hello <path>", POST bodies echoed
//	quicpeer h3client URL             GET and POST, checked
//	quicpeer h3get URL                one GET: the status line, then the body
//
// Clients exit 0 when every exchange came back intact (h3get: when an
// answer came).
package main

import (
	"bytes"
	"context"
	"crypto/tls"
	"fmt"
	"io"
	"net/http"
	"os"
	"sync"
	"time"

	"github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
)

func pattern(n, seed int) []byte {
	b := make([]byte, n)
	for i := range b {
		b[i] = byte(i*13 + seed)
	}
	return b
}

// Sizes on and around packet and chunk boundaries.
var sizes = []int{1, 1199, 1200, 1201, 16383, 16384, 70000, 1 << 20}

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, format+"\n", args...)
	os.Exit(1)
}

func quicConfig() *quic.Config {
	return &quic.Config{EnableDatagrams: true, MaxIdleTimeout: 20 * time.Second}
}

func serve(addr, cert, key string) {
	pair, err := tls.LoadX509KeyPair(cert, key)
	if err != nil {
		fail("key pair: %v", err)
	}
	ln, err := quic.ListenAddr(addr, &tls.Config{Certificates: []tls.Certificate{pair}, NextProtos: []string{"echo"}}, quicConfig())
	if err != nil {
		fail("listen: %v", err)
	}
	fmt.Println("listening")
	for {
		c, err := ln.Accept(context.Background())
		if err != nil {
			return
		}
		go func() {
			for {
				m, err := c.ReceiveMessage()
				if err != nil {
					return
				}
				_ = c.SendMessage(m)
			}
		}()
		go func() {
			for {
				s, err := c.AcceptStream(context.Background())
				if err != nil {
					return
				}
				go func() {
					_, _ = io.Copy(s, s)
					_ = s.Close()
				}()
			}
		}()
	}
}

func client(addr string) {
	ctx, cancel := context.WithTimeout(context.Background(), 30*time.Second)
	defer cancel()
	c, err := quic.DialAddrContext(ctx, addr, &tls.Config{InsecureSkipVerify: true, NextProtos: []string{"echo"}}, quicConfig())
	if err != nil {
		fail("dial: %v", err)
	}
	var wg sync.WaitGroup
	errs := make(chan error, len(sizes))
	for i, n := range sizes {
		wg.Add(1)
		go func(i, n int) {
			defer wg.Done()
			s, err := c.OpenStreamSync(ctx)
			if err != nil {
				errs <- err
				return
			}
			want := pattern(n, i)
			go func() {
				_, _ = s.Write(want)
				_ = s.Close()
			}()
			got, err := io.ReadAll(s)
			if err != nil {
				errs <- fmt.Errorf("stream of %d: %v", n, err)
			} else if !bytes.Equal(got, want) {
				errs <- fmt.Errorf("stream of %d: %d bytes came back, not the same", n, len(got))
			}
		}(i, n)
	}
	wg.Wait()
	close(errs)
	for err := range errs {
		fail("%v", err)
	}
	// Datagrams may be lost: send until one comes back.
	for try := 0; try < 20; try++ {
		if err := c.SendMessage([]byte("datagram")); err != nil {
			fail("send datagram: %v", err)
		}
		got := make(chan []byte, 1)
		go func() {
			m, err := c.ReceiveMessage()
			if err == nil {
				got <- m
			}
		}()
		select {
		case m := <-got:
			if string(m) != "datagram" {
				fail("datagram came back as %q", m)
			}
			_ = c.CloseWithError(0, "done")
			fmt.Println("ok")
			return
		case <-time.After(200 * time.Millisecond):
		}
	}
	fail("no datagram came back")
}

func h3serve(addr, cert, key string) {
	mux := http.NewServeMux()
	mux.HandleFunc("/", func(w http.ResponseWriter, r *http.Request) {
		if r.Method == http.MethodPost {
			body, _ := io.ReadAll(r.Body)
			_, _ = w.Write(body)
			return
		}
		_, _ = w.Write([]byte("hello " + r.URL.Path))
	})
	fmt.Println("listening")
	if err := http3.ListenAndServeQUIC(addr, cert, key, mux); err != nil {
		fail("serve: %v", err)
	}
}

func h3client(url string) {
	rt := &http3.RoundTripper{TLSClientConfig: &tls.Config{InsecureSkipVerify: true}}
	defer rt.Close()
	hc := &http.Client{Transport: rt, Timeout: 20 * time.Second}
	resp, err := hc.Get(url + "get")
	if err != nil {
		fail("get: %v", err)
	}
	body, _ := io.ReadAll(resp.Body)
	resp.Body.Close()
	if resp.StatusCode != 200 || string(body) != "hello /get" {
		fail("get: %d %q", resp.StatusCode, body)
	}
	for i, n := range []int{1, 1200, 70000} {
		want := pattern(n, i)
		resp, err := hc.Post(url+"post", "application/octet-stream", bytes.NewReader(want))
		if err != nil {
			fail("post: %v", err)
		}
		got, _ := io.ReadAll(resp.Body)
		resp.Body.Close()
		if resp.StatusCode != 200 || !bytes.Equal(got, want) {
			fail("post of %d: %d, %d bytes", n, resp.StatusCode, len(got))
		}
	}
	fmt.Println("ok")
}

func h3get(url string) {
	rt := &http3.RoundTripper{TLSClientConfig: &tls.Config{InsecureSkipVerify: true}}
	defer rt.Close()
	hc := &http.Client{Transport: rt, Timeout: 20 * time.Second}
	resp, err := hc.Get(url)
	if err != nil {
		fail("get: %v", err)
	}
	body, err := io.ReadAll(resp.Body)
	resp.Body.Close()
	if err != nil {
		fail("body: %v", err)
	}
	fmt.Printf("%d\n%s", resp.StatusCode, body)
}

func main() {
	if len(os.Args) < 3 {
		fail("usage: quicpeer server|client|h3server|h3client|h3get ...")
	}
	switch os.Args[1] {
	case "server":
		serve(os.Args[2], os.Args[3], os.Args[4])
	case "client":
		client(os.Args[2])
	case "h3server":
		h3serve(os.Args[2], os.Args[3], os.Args[4])
	case "h3client":
		h3client(os.Args[2])
	case "h3get":
		h3get(os.Args[2])
	default:
		fail("unknown mode %s", os.Args[1])
	}
}
